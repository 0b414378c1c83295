// Path safety for every file operation of a transaction: nothing reaches outside the workspace
// folder, follows a link out of it, moves a link, or replaces an existing entry. None of these
// keeps state or takes a lock; only move_file changes the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/move_types.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "records/records.h"
#include "records/result.h"
#include "transactions/own_entries.h"

namespace quorvane {

// The workspace folder held open for one run. The checks name paths; every step that changes the
// disk reaches its folders beneath this handle, so a link swapped in after a check makes the step
// fail instead of leading it out of the workspace.
struct WorkspaceRoot {
  std::string path;  // the canonical root
  UniqueFd fd;
};

// Opens the canonical root that check_workspace_folder answered; "Workspace 文件夹无法访问：{}"
// when it is gone or is no longer a folder.
Result<WorkspaceRoot> open_workspace_root(const std::string& root);

// Opens the folder `folder` (a path inside the root) beneath the root's handle, never through a
// link. Answers 0 and sets `out`, or the errno (ELOOP or EXDEV for a link or a way out).
int open_folder_in(const WorkspaceRoot& root, const std::string& folder, UniqueFd& out);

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

// As check_target_path, for a path a file had before (the undo's and rollback's old paths): the
// system's length limits are left to the disk, which held the name.
Status check_restored_path(const std::string& root, const std::string& target);

// True when `path` (at most 4,095 bytes) and each of its components (at most 255 bytes) fit what
// the system can hold.
bool path_fits_system_limits(std::string_view path);

// Moves `source` to `target` (both inside the root) without ever replacing anything, between the
// two folders opened beneath the root's handle: "目标路径已被占用。" when any entry (a dangling
// link included) is already at `target`, "文件移动失败：{}" when a folder cannot be opened (a link
// met on the way included) or the move itself fails. Only the regular file found at `source` is
// moved: an entry that took its name meanwhile is put back ("文件在移动时被替换"). Onto another
// file system the file is copied and the source removed, never replacing either
// (copy_between_file_systems); `note` hears its steps, the copy is given `access` (the access the
// file had before its transaction) where the disk it leaves makes permissions up, else the file's
// own, and it must hold the content `expected_sha256`
// (the hash recorded for the file): a source that changes meanwhile fails with
// "文件在移动时被其他程序修改", one open for writing elsewhere (or opening at the last step) with
// "文件正被其他程序写入", one whose writers cannot be ruled out (another user's file, a file system
// without leases, a target where the copy gets none) with "无法确认没有其他程序正在写入此文件",
// before the source is touched; a name the disk refuses as too long with
// "文件移动失败：{}：{target}". Creates no folder. On failure both paths are as they were, except
// that a source whose name another file took at the last step goes to a free name beside it
// (find_free_versioned_name, else a visible name of our own), which the message names after the
// cause.
// With `record`, every entry of its own the move makes is recorded in the journal under that item
// before it exists ("文件移动失败：无法记录文件操作：{}" when it cannot be). Where the source could be
// given no name back, the copy stays at the target, which the message names.
Status move_file(const WorkspaceRoot& root, const std::string& source, const std::string& target,
                 const MoveStepNote& note = {}, std::string_view expected_sha256 = {},
                 const FileAccess* access = nullptr, const ItemRecord* record = nullptr);

// Removes the name `path` (inside the root) of a second copy of the file whose content `sha256`
// stands at `kept` too (both reached beneath the root's handle): the name alone when both are one
// file with a name each, else only a regular file with that content that no other program writes
// to or is opening (remove_second_copy). False, with nothing changed, when `kept` turns out to be
// the very entry `path` names (spelt another way) rather than another name of its file.
// "文件移动失败：{}" when a folder cannot be opened, `kept` is no regular file, or the removal is
// refused; the name is then as it was, or at a free name beside it as for move_file.
Result<bool> remove_duplicate(const WorkspaceRoot& root, const std::string& path, const std::string& kept,
                              std::string_view sha256, const ItemRecord* record = nullptr);

// Free names beside a file in `folder` whose own name another file took: the numbered ones
// (find_free_versioned_name) first, else a short visible name of our own.
SpareName spare_names_in(const std::string& folder);

// True when moves between the folders `a` and `b` (inside the root) are copies between file
// systems, or when that cannot be told.
bool folders_copy_between(const WorkspaceRoot& root, const std::string& a, const std::string& b);

// True when an entry of any kind is at `path` exactly (links not followed, so a dangling link counts).
bool path_exists(const std::string& path);

// True when `path` is taken as the file index sees it: an entry exists at it (path_exists), or at
// a path equal to it with ASCII case ignored (a sibling "A.pdf" for "a.pdf", or "sub/a.pdf" for
// "SUB/a.pdf" when no "SUB" exists). A folder that exists as spelt is not searched for others.
bool path_occupied(const std::string& path);

// True when the texts of `a` and `b` (ill-formed UTF-8 read as U+FFFD) are equal with ASCII letters
// folded; other characters must match exactly, and the whole texts are compared.
bool same_path_ignoring_case(std::string_view a, std::string_view b);

// True when both are absolute or both relative and their components are equal.
bool same_path(std::string_view a, std::string_view b);

// True when `path` is absolute and its components begin with all of `root`'s (the root included).
bool path_inside(std::string_view root, std::string_view path);

// `path` without its last component ("/a/b" -> "/a", "/a" -> "/"); empty when it has none.
std::string parent_path(std::string_view path);

// The last component of `path`; empty when it has none.
std::string_view last_component(std::string_view path);

}  // namespace quorvane
