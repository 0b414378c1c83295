// The scan: brings a workspace's file index into line with its folder on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "jobs/progress.h"
#include "records/records.h"
#include "records/result.h"
#include "state/app_state.h"

namespace quorvane {

inline constexpr std::size_t kMaxScanFiles = 10000;

// Walks, hashes and indexes the workspace's supported documents, marks vanished and duplicate
// files, and answers the workspace's file list. Holds the job lock throughout, the store lock
// only for short sections.
Result<ScanResult> run_scan_job(const SharedAppState& state, const AppHandle& app, std::string_view workspace_id);

// A file time in the timestamp form; nothing when the file system gives none.
std::optional<std::string> file_time_to_rfc3339(const std::optional<struct statx_timestamp>& time);

// "Workspace 文件夹无法访问：" followed by the system's error text.
std::string format_folder_unreadable(std::string_view cause);

// The text of a file-system name; nothing when it is not valid UTF-8.
std::optional<std::string> try_utf8_str(std::string_view name);

// The lower-case extension of a supported document name (pdf, txt, docx, pptx), else nothing.
std::optional<std::string> supported_extension(std::string_view name);

}  // namespace quorvane
