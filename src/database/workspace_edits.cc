/*
 * Thin wrappers that each prepare one or two statements on a workspace's rows, bind the workspace
 * id as ?1 and run them, answering the database layer's status unchanged. None opens a transaction
 * of its own, so a caller that needs several of them to land together must wrap them itself.
 */
#include "database/workspace_edits.h"

#include "database/queries.h"

namespace quorvane {

namespace {

// Serves only statements whose sole parameter is ?1, the workspace id.
Status run_for_workspace(Database& db, std::string_view sql, std::string_view workspace_id) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, sql));
  stmt.bind_text(1, workspace_id);
  return stmt.run();
}

}  // namespace

Status delete_workspace_previews(Database& db, std::string_view workspace_id) {
  return run_for_workspace(db, "DELETE FROM previews WHERE workspace_id=?1", workspace_id);
}

Result<std::int64_t> count_undoable_transactions(Database& db, std::string_view workspace_id) {
  ASSIGN_OR_RETURN(Statement count,
                   Statement::prepare(db, "SELECT COUNT(*) FROM transactions WHERE workspace_id=?1 AND status IN "
                                          "('applied','interrupted','undoing','executing')"));
  return query_count_row(count, workspace_id);
}

// An id with no file rows deletes nothing and still answers success.
Status delete_workspace_files(Database& db, std::string_view workspace_id) {
  return run_for_workspace(db, "DELETE FROM files WHERE workspace_id=?1", workspace_id);
}

// An unknown id matches no row; the update changes nothing and still answers success.
Status store_workspace_root(Database& db, std::string_view workspace_id, std::string_view root_path) {
  ASSIGN_OR_RETURN(Statement update, Statement::prepare(db, "UPDATE workspaces SET root_path=?2 WHERE id=?1"));
  update.bind_text(1, workspace_id);
  update.bind_text(2, root_path);
  return update.run();
}

Status store_naming_template(Database& db, std::string_view workspace_id, std::string_view naming_template) {
  ASSIGN_OR_RETURN(Statement update, Statement::prepare(db, "UPDATE workspaces SET naming_template=?2 WHERE id=?1"));
  update.bind_text(1, workspace_id);
  update.bind_text(2, naming_template);
  RETURN_IF_ERROR(update.run());
  // The upsert keys on workspace_id, the table's primary key, so a second call replaces the
  // template instead of adding a row. It runs only after the workspaces update succeeded, and the
  // two are not joined in one transaction here.
  ASSIGN_OR_RETURN(Statement rule, Statement::prepare(db, "INSERT INTO naming_rules(workspace_id,template) "
                                                          "VALUES(?1,?2) ON CONFLICT(workspace_id) DO UPDATE "
                                                          "SET template=excluded.template"));
  rule.bind_text(1, workspace_id);
  rule.bind_text(2, naming_template);
  return rule.run();
}

}  // namespace quorvane
