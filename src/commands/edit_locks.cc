#include "commands/edit_locks.h"

#include "records/records.h"

namespace quorvane {

Status run_workspace_statement(Database& db, const char* sql, std::string_view workspace_id) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, sql));
  stmt.bind_text(1, workspace_id);
  return stmt.run();
}

Status delete_workspace_previews(Database& db, std::string_view workspace_id) {
  return run_workspace_statement(db, "DELETE FROM previews WHERE workspace_id=?1", workspace_id);
}

std::string_view status_for_name(std::string_view suggested_name, std::string_view current_name) {
  return suggested_name == current_name ? file_status::kNoChange : file_status::kSuggested;
}

}  // namespace quorvane
