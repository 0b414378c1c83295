#include "commands/naming_template_command.h"

namespace quorvane {

Result<Workspace> set_workspace_naming_template(AppState&, std::string_view, std::string_view) {
  return error("未实现。");
}

}  // namespace quorvane
