// Version inference from file names: explicit version tokens, copy suffixes, and numbering of the
// versions of one document by modification time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/records.h"

namespace quorvane {

// The last version token of the name's stem as "v" + its digits (e.g. "v02", "v+5"), or nothing.
std::optional<std::string> detect_version(std::string_view file_name);

// `stem` without at most one trailing copy/revision suffix, then cleaned for a file name.
std::string strip_copy_suffixes(std::string_view stem);

// The key shared by the versions of one document; empty means the file joins no group.
std::string version_group_key(std::string_view file_name);

// File id -> version number (from 1) within its group, ordered by modification time (missing
// first), then name bytes, then input order. Files with an empty key get no entry.
std::unordered_map<std::string, std::uint64_t> infer_group_versions(
    const std::vector<FileRecord>& files);

}  // namespace quorvane
