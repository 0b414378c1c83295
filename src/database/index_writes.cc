/*
 * Runs the scan's reads and writes on the files and analysis_results tables, one SQL statement per
 * function. Each function prepares its statement, binds the arguments to the numbered ?N
 * parameters in its SQL, and returns the run's status. holds_exact_path instead returns whether a
 * row came back. Nothing here checks afterwards how many rows changed, so an unknown id writes
 * nothing and still succeeds.
 */
#include "database/index_writes.h"

#include "database/ids.h"

namespace quorvane {

Status insert_scanned_file(Database& db, std::string_view workspace_id, const ScannedFile& file) {
  // Each call takes a fresh id from new_id; the status is fixed in the SQL as 'unanalysed', not
  // bound.
  ASSIGN_OR_RETURN(Statement insert,
                   Statement::prepare_kept(db,
                                           "INSERT INTO files(id,workspace_id,path,name,extension,size,created_at,"
                                           "modified_at,sha256,status) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'unanalysed')"));
  insert.bind_text(1, new_id());
  insert.bind_text(2, workspace_id);
  insert.bind_text(3, file.path);
  insert.bind_text(4, file.name);
  insert.bind_text(5, file.extension);
  insert.bind_int64(6, static_cast<std::int64_t>(file.size));
  insert.bind_optional_text(7, file.created_at);
  insert.bind_optional_text(8, file.modified_at);
  insert.bind_text(9, file.sha256);
  return insert.run();
}

Status refresh_scanned_file(Database& db, std::string_view id, const ScannedFile& file, std::string_view status,
                            bool content_changed) {
  // path is not in the SET list, so a rename that changes only letter case needs
  // follow_case_rename. The CASE keeps extract_error unless ?9 is true.
  ASSIGN_OR_RETURN(Statement update,
                   Statement::prepare_kept(db,
                                           "UPDATE files SET name=?2,extension=?3,size=?4,created_at=?5,modified_at=?6,"
                                           "sha256=?7,status=?8,extract_error=CASE WHEN ?9 THEN NULL ELSE extract_error "
                                           "END WHERE id=?1"));
  update.bind_text(1, id);
  update.bind_text(2, file.name);
  update.bind_text(3, file.extension);
  update.bind_int64(4, static_cast<std::int64_t>(file.size));
  update.bind_optional_text(5, file.created_at);
  update.bind_optional_text(6, file.modified_at);
  update.bind_text(7, file.sha256);
  update.bind_text(8, status);
  // Bound as 1 or 0, which SQLite's CASE WHEN reads as true or false.
  update.bind_int64(9, content_changed ? 1 : 0);
  return update.run();
}

Status follow_case_rename(Database& db, std::string_view id, std::string_view path) {
  ASSIGN_OR_RETURN(Statement repath,
                   Statement::prepare_kept(db, "UPDATE files SET path=?2 WHERE id=?1 AND path<>?2 COLLATE BINARY"));
  repath.bind_text(1, id);
  repath.bind_text(2, path);
  return repath.run();
}

Status delete_stored_analysis(Database& db, std::string_view file_id) {
  ASSIGN_OR_RETURN(Statement drop, Statement::prepare_kept(db, "DELETE FROM analysis_results WHERE file_id=?1"));
  drop.bind_text(1, file_id);
  return drop.run();
}

// The column compares with case ignored: the first test finds the row through the index, the
// second checks its bytes.
Result<bool> holds_exact_path(Database& db, std::string_view workspace_id, std::string_view path) {
  ASSIGN_OR_RETURN(Statement query, Statement::prepare_kept(db, "SELECT 1 FROM files WHERE workspace_id=?1 AND path=?2 "
                                                                "AND path=?2 COLLATE BINARY"));
  query.bind_text(1, workspace_id);
  query.bind_text(2, path);
  // step's bool is the answer: true when at least one row matched both tests.
  return query.step();
}

Status set_duplicate_of(Database& db, std::string_view id, const std::optional<std::string>& duplicate_of) {
  ASSIGN_OR_RETURN(Statement update, Statement::prepare_kept(db, "UPDATE files SET duplicate_of=?2 WHERE id=?1"));
  update.bind_text(1, id);
  update.bind_optional_text(2, duplicate_of);
  return update.run();
}

}  // namespace quorvane
