// The statements of the commands that change a workspace or correct a suggestion. Call each while
// holding the store lock; a failure is the database layer's text alone.
#pragma once

#include <cstdint>
#include <string_view>

#include "database/sqlite.h"
#include "records/result.h"

namespace quorvane {

// Deletes every stored preview of the workspace, expired or not.
Status delete_workspace_previews(Database& db, std::string_view workspace_id);

// How many of the workspace's transactions an undo could still take up: those "applied",
// "interrupted", "undoing" or "executing".
Result<std::int64_t> count_undoable_transactions(Database& db, std::string_view workspace_id);

// Deletes every file row of the workspace; their analyses go with them.
Status delete_workspace_files(Database& db, std::string_view workspace_id);

// Sets the workspace's folder.
Status store_workspace_root(Database& db, std::string_view workspace_id, std::string_view root_path);

// Sets the workspace's naming template, then its naming rule (made when it has none).
Status store_naming_template(Database& db, std::string_view workspace_id, std::string_view naming_template);

}  // namespace quorvane
