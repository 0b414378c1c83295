#include "commands/workspace_folder.h"

namespace quorvane {

Result<Workspace> set_workspace_folder(AppState&, std::string_view, std::string_view) {
  return error("未实现。");
}

}  // namespace quorvane
