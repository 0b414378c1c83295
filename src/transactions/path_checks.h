// Path safety for every file operation of a transaction: nothing reaches outside the workspace
// folder, follows a link out of it, moves a link, or replaces an existing entry. None of these
// keeps state or takes a lock; only move_file changes the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "records/result.h"

namespace quorvane {

// The workspace folder with every link resolved (the canonical root), or "请先选择 Workspace 文件夹。",
// "Workspace 文件夹无法访问：{}" or "Workspace 路径不是文件夹。".
Result<std::string> check_workspace_folder(const Workspace& workspace);

// Success when `source` (an indexed path, used as given afterwards) is a regular file, not a link,
// whose resolved form lies inside `root`. Else "源文件不存在，请重新扫描。",
// "源文件不在 Workspace 内或不是普通文件。", "无法检查源文件：{}" or "不允许整理符号链接。".
Status check_source_file(const std::string& root, const std::string& source);

// Success when `target` (which need not exist, nor its folders) is absolute, free of "." and ".."
// components, within the system's length limits, and its nearest existing ancestor resolves inside
// `root`. Else "目标路径不在 Workspace 内。", "目标目录无效。", "无法验证目标目录：{}" or
// "目标目录通过链接指向 Workspace 外。". Whether the target itself is free is not examined.
Status check_target_path(const std::string& root, const std::string& target);

// Moves `source` to `target` without ever replacing anything: "目标路径已被占用。" when any entry
// (a dangling link included) is already at `target`, "文件移动失败：{}" when the move itself fails.
// Creates no folder. On failure both paths are as they were.
Status move_file(const std::string& source, const std::string& target);

// True when an entry of any kind is at `path` exactly (links not followed, so a dangling link counts).
bool path_exists(const std::string& path);

// True when `path` is taken as the file index sees it: an entry exists at it (path_exists), or its
// folder holds an entry whose name equals the last component with ASCII case ignored.
bool path_occupied(const std::string& path);

// True when the texts of `a` and `b` (ill-formed UTF-8 read as U+FFFD) are equal with ASCII letters
// folded; other characters must match exactly, and the whole texts are compared.
bool same_path_ignoring_case(std::string_view a, std::string_view b);

// The components of `path` split at "/", empty ones dropped; "." and ".." kept as they stand.
std::vector<std::string_view> path_components(std::string_view path);

// True when both are absolute or both relative and their components are equal.
bool same_path(std::string_view a, std::string_view b);

// True when `path` is absolute and its components begin with all of `root`'s (the root included).
bool path_inside(std::string_view root, std::string_view path);

// `path` without its last component ("/a/b" -> "/a", "/a" -> "/"); empty when it has none.
std::string parent_path(std::string_view path);

// The last component of `path`; empty when it has none.
std::string_view last_component(std::string_view path);

}  // namespace quorvane
