// The demo workspace: six built-in test documents and a marker written into a new folder.
#pragma once

#include <string_view>

#include "records/records.h"
#include "records/result.h"
#include "state/app_state.h"

namespace quorvane {

// Writes the demo files under dataDir/demo-workspaces/<new id>, each created new and closed
// before the next, then stores a demo workspace for that folder and logs one "demo" entry.
Result<Workspace> create_demo_workspace(AppState& state);

}  // namespace quorvane
