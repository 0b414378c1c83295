// Replacing a workspace's naming template and re-rendering the suggestions it produced.
#pragma once

#include <string_view>

#include "records/records.h"
#include "records/result.h"
#include "state/app_state.h"

namespace quorvane {

// Validates `naming_template` before any lock, stores it as sent, drops the workspace's previews
// and re-renders every analysed file whose provider is not "manual". Answers the stored workspace.
Result<Workspace> set_workspace_naming_template(AppState& state, std::string_view workspace_id,
                                                std::string_view naming_template);

}  // namespace quorvane
