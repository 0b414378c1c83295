// Binding a workspace to a folder: the canonical path stored, the old index and previews dropped.
#pragma once

#include <string_view>

#include "records/records.h"
#include "records/result.h"
#include "state/app_state.h"

namespace quorvane {

// Resolves `root_path` before any lock, then tries the job lock and takes the store lock. The
// folder it already has changes nothing; a change is refused while undoable transactions exist.
// Answers the workspace as stored afterwards.
Result<Workspace> set_workspace_folder(AppState& state, std::string_view workspace_id, std::string_view root_path);

}  // namespace quorvane
