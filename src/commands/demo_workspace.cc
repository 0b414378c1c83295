#include "commands/demo_workspace.h"

namespace quorvane {

Result<Workspace> create_demo_workspace(AppState&) { return error("未实现。"); }

}  // namespace quorvane
