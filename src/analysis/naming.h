// Naming templates, file-name cleaning, and the checks a suggested name or folder must pass.
// Windows name rules (forbidden characters, reserved device names, UTF-16 limits) apply on every
// platform so that an organised folder stays valid when later opened on Windows; the local file
// system's limit of 255 bytes per name or folder segment applies on top.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "records/result.h"

namespace quorvane {

// Success, or the first failing rule's message for a workspace or default naming template.
Status validate_naming_template(std::string_view tmpl);

// The suggested file name (with the analysis's extension) rendered from a valid template.
Result<std::string> render_naming_template(std::string_view tmpl, const FileAnalysis& analysis);

// `text` cleaned for use as a file or folder name part; may be empty, never fails.
std::string sanitize_file_name_part(std::string_view text);

// True when `name` would open a Windows device (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$).
bool is_reserved_device_name(std::string_view name);

// Success, or why `name` is unusable as a file name that must keep `extension` (no dot).
Status check_suggested_name(std::string_view name, std::string_view extension);

// Success, or why `folder` (relative to the workspace; "" is the workspace itself) is unusable.
Status check_suggested_folder(std::string_view folder);

// Longest prefix of whole characters of `text` whose UTF-16 length is at most `budget`.
std::string truncate_to_utf16_budget(std::string_view text, std::size_t budget);

// The segments of a folder that passed check_suggested_folder, split at both "/" and "\\",
// with empty and "." segments dropped. On Linux "\\" is an ordinary file-name character, so
// anything joining a suggested folder onto a path must split it here rather than append it whole.
std::vector<std::string> split_suggested_folder(std::string_view folder);

}  // namespace quorvane
