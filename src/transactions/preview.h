// Dry-run previews: the renames and moves that the current suggestions of selected files would make,
// with whatever stands in the way, stored for a later execution. Nothing on disk or in the file
// index changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "records/records.h"
#include "records/result.h"

namespace quorvane {

// How long a stored preview stays executable.
inline constexpr long kPreviewLifetimeSeconds = 600;

// Plans one item per id (in the given order), stores the plan in table previews and answers it.
// A refusal (empty or over 1000 ids, a repeated id, an unknown, foreign or missing file, a bad
// workspace folder or source) stores nothing; a problem of one file only makes its item "CONFLICT".
// The caller holds the store lock for the whole call.
Result<Preview> create_preview(Database& db, std::string_view workspace_id, const std::vector<std::string>& file_ids,
                               bool move_files);

// A name for `target`'s folder under which nothing is found yet (ASCII case ignored): the version
// after a trailing "_vN", else "_2", "_3" … appended to the stem; none after 100 tries.
std::optional<std::string> find_free_versioned_name(const std::string& target);

// " 建议名称：" followed by `name`.
std::string format_suggested_name_note(std::string_view name);

// The items whose kind is not "NO_CHANGE", in order, pointing into `items`.
std::vector<const PreviewItem*> collect_changed_items(const std::vector<PreviewItem>& items);

}  // namespace quorvane
