// The workspace, listing and preview commands: each takes the store lock once, runs its queries
// and answers a record, a list of records or one message text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "records/result.h"
#include "state/app_state.h"

namespace quorvane {

// Every workspace, newest first.
Result<std::vector<Workspace>> list_workspaces(AppState& state);

// Stores a new workspace without a folder (name trimmed, 1–80 characters) and logs one
// "workspace" entry; answers the workspace as built, not read back.
Result<Workspace> create_workspace(AppState& state, std::string_view name);

// The workspace's files that are not "missing", by name with ASCII case ignored, as the JSON
// array of the answer, written while the rows are read (the page's most frequent call);
// "Workspace 不存在。" for an unknown id.
Result<std::string> list_files(AppState& state, std::string_view workspace_id);

// The newest 200 activity entries of one workspace, or of everything when no id is given.
Result<std::vector<ActivityEntry>> list_activity(AppState& state, const std::optional<std::string>& workspace_id);

// Builds and stores a dry-run preview of the selected files, in the order given.
Result<Preview> preview_transaction(AppState& state, std::string_view workspace_id,
                                    const std::vector<std::string>& file_ids, bool move_files);

}  // namespace quorvane
