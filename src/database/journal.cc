/*
 * Holds each statement on the transaction journal, stored previews and moved index rows. Each
 * function prepares one statement, binds its arguments to ?N, and either runs it or steps it and
 * maps the columns into the row structs of journal.h. Entry records are inserted before the entry
 * exists on disk, given device and inode once made, and dropped when done. mark_source_settling
 * and finish_settling wrap two writes in run_in_transaction so both land together. Counts of
 * changed rows come from sqlite3_changes on the same connection, read directly after the statement
 * that made them.
 */
#include "database/journal.h"

#include <sqlite3.h>

#include "database/queries.h"

namespace quorvane {

namespace {

// Runs one item statement with ?1 = the transaction id and ?2 = the item number.
Status run_item_statement(Database& db, const char* sql, std::string_view transaction_id, std::int64_t item_no) {
  // Shared by the three mark_item_* functions. An item that matches no row changes nothing and
  // still returns the run's success.
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare_kept(db, sql));
  stmt.bind_text(1, transaction_id);
  stmt.bind_int64(2, item_no);
  return stmt.run();
}

}  // namespace

Status insert_preview(Database& db, std::string_view id, std::string_view workspace_id, std::string_view payload,
                      std::string_view expires_at) {
  // expires_at is stored as the caller's text; nothing here compares it with the clock.
  ASSIGN_OR_RETURN(Statement insert,
                   Statement::prepare(db, "INSERT INTO previews(id,workspace_id,payload,expires_at) VALUES(?1,?2,?3,?4)"));
  insert.bind_text(1, id);
  insert.bind_text(2, workspace_id);
  insert.bind_text(3, payload);
  insert.bind_text(4, expires_at);
  return insert.run();
}

Result<std::optional<PreviewRow>> load_preview(Database& db, std::string_view id) {
  ASSIGN_OR_RETURN(Statement stmt,
                   Statement::prepare(db, "SELECT workspace_id,payload,expires_at FROM previews WHERE id=?1"));
  stmt.bind_text(1, id);
  ASSIGN_OR_RETURN(bool row, stmt.step());
  // No matching row is an empty optional, kept apart from a store error.
  if (!row) return std::optional<PreviewRow>();
  PreviewRow preview;
  ASSIGN_OR_RETURN(preview.workspace_id, stmt.column_text(0));
  ASSIGN_OR_RETURN(preview.payload, stmt.column_text(1));
  ASSIGN_OR_RETURN(preview.expires_at, stmt.column_text(2));
  return std::optional<PreviewRow>(std::move(preview));
}

Result<std::int64_t> delete_preview(Database& db, std::string_view preview_id) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "DELETE FROM previews WHERE id=?1"));
  stmt.bind_text(1, preview_id);
  RETURN_IF_ERROR(stmt.run());
  // sqlite3_changes reports the rows the connection's latest INSERT, UPDATE or DELETE changed: 0
  // for an unknown id, 1 once deleted. It must be read before any other statement runs on this
  // handle.
  return static_cast<std::int64_t>(sqlite3_changes(db.handle()));
}

Status insert_transaction(Database& db, std::string_view id, std::string_view workspace_id, std::string_view now) {
  // The status is fixed as 'executing', and ?3 fills both created_at and updated_at with the same
  // value.
  ASSIGN_OR_RETURN(Statement insert,
                   Statement::prepare(db, "INSERT INTO transactions(id,workspace_id,status,created_at,updated_at) "
                                          "VALUES(?1,?2,'executing',?3,?3)"));
  insert.bind_text(1, id);
  insert.bind_text(2, workspace_id);
  insert.bind_text(3, now);
  return insert.run();
}

Status update_transaction_status(Database& db, std::string_view id, std::string_view status,
                                 std::string_view updated_at) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "UPDATE transactions SET status=?2,updated_at=?3 WHERE id=?1"));
  stmt.bind_text(1, id);
  stmt.bind_text(2, status);
  stmt.bind_text(3, updated_at);
  return stmt.run();
}

Result<std::optional<std::string>> newest_undoable_transaction(Database& db, std::string_view workspace_id) {
  // 'executing' is in the list, so a run that never reached a final status is still found. When
  // two rows share created_at, the higher rowid, the later insert, wins.
  ASSIGN_OR_RETURN(Statement stmt,
                   Statement::prepare(db, "SELECT id FROM transactions WHERE workspace_id=?1 AND status IN "
                                          "('applied','interrupted','undoing','executing') "
                                          "ORDER BY created_at DESC,rowid DESC LIMIT 1"));
  stmt.bind_text(1, workspace_id);
  ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string id, stmt.column_text(0));
  return std::optional<std::string>(std::move(id));
}

Status insert_transaction_item(Database& db, std::string_view transaction_id, std::int64_t item_no,
                               std::string_view file_id, std::string_view old_path, std::string_view new_path,
                               std::string_view sha256, const std::optional<std::string>& analysis_json,
                               const std::optional<std::string>& source_access,
                               const std::optional<std::string>& old_folder_disk,
                               const std::optional<std::string>& new_folder_disk) {
  // Every new item starts as 'pending'; each nullopt optional argument is stored as NULL.
  ASSIGN_OR_RETURN(Statement insert,
                   Statement::prepare_kept(db,
                                           "INSERT INTO transaction_items(transaction_id,item_no,file_id,old_path,"
                                           "new_path,sha256,analysis_json,status,source_access,old_folder_disk,"
                                           "new_folder_disk) "
                                           "VALUES(?1,?2,?3,?4,?5,?6,?7,'pending',?8,?9,?10)"));
  insert.bind_text(1, transaction_id);
  insert.bind_int64(2, item_no);
  insert.bind_text(3, file_id);
  insert.bind_text(4, old_path);
  insert.bind_text(5, new_path);
  insert.bind_text(6, sha256);
  insert.bind_optional_text(7, analysis_json);
  insert.bind_optional_text(8, source_access);
  insert.bind_optional_text(9, old_folder_disk);
  insert.bind_optional_text(10, new_folder_disk);
  return insert.run();
}

Status mark_item_applied(Database& db, std::string_view transaction_id, std::int64_t item_no) {
  return run_item_statement(db, "UPDATE transaction_items SET status='applied' WHERE transaction_id=?1 AND item_no=?2",
                            transaction_id, item_no);
}

Status mark_item_rolled_back(Database& db, std::string_view transaction_id, std::int64_t item_no) {
  return run_item_statement(
      db, "UPDATE transaction_items SET status='rolled_back' WHERE transaction_id=?1 AND item_no=?2", transaction_id,
      item_no);
}

Status mark_item_undone(Database& db, std::string_view transaction_id, std::int64_t item_no) {
  return run_item_statement(db, "UPDATE transaction_items SET status='undone' WHERE transaction_id=?1 AND item_no=?2",
                            transaction_id, item_no);
}

Result<std::vector<TransactionItemRow>> load_transaction_items(Database& db, std::string_view transaction_id) {
  // item_no DESC returns the last item first, so working through the list reverses the moves in
  // the opposite order to the one they were made in.
  ASSIGN_OR_RETURN(Statement stmt,
                   Statement::prepare(db, "SELECT item_no,file_id,old_path,new_path,sha256,status,source_access,"
                                          "old_folder_disk,new_folder_disk FROM transaction_items "
                                          "WHERE transaction_id=?1 ORDER BY item_no DESC"));
  stmt.bind_text(1, transaction_id);
  // A failed column read returns that error from the lambda instead of a row.
  return collect_rows<TransactionItemRow>(stmt, [](const Statement& row) -> Result<TransactionItemRow> {
    TransactionItemRow item;
    ASSIGN_OR_RETURN(item.item_no, row.column_int64(0));
    ASSIGN_OR_RETURN(item.file_id, row.column_text(1));
    ASSIGN_OR_RETURN(item.old_path, row.column_text(2));
    ASSIGN_OR_RETURN(item.new_path, row.column_text(3));
    ASSIGN_OR_RETURN(item.sha256, row.column_text(4));
    ASSIGN_OR_RETURN(item.status, row.column_text(5));
    // Columns 6 to 8 may be NULL in older stores, so they are read as optionals.
    ASSIGN_OR_RETURN(item.source_access, row.column_optional_text(6));
    ASSIGN_OR_RETURN(item.old_folder_disk, row.column_optional_text(7));
    ASSIGN_OR_RETURN(item.new_folder_disk, row.column_optional_text(8));
    return item;
  });
}

Result<std::optional<std::string>> load_item_analysis_json(Database& db, std::string_view transaction_id,
                                                           std::int64_t item_no) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare_kept(db, "SELECT analysis_json FROM transaction_items WHERE "
                                                               "transaction_id=?1 AND item_no=?2"));
  stmt.bind_text(1, transaction_id);
  stmt.bind_int64(2, item_no);
  ASSIGN_OR_RETURN(bool row, stmt.step());
  // A missing item is an error, while an item whose analysis_json is NULL gives nullopt.
  if (!row) return error(kNoRowsMessage);
  return stmt.column_optional_text(0);
}

Result<std::int64_t> count_open_items_of_file(Database& db, std::string_view file_id) {
  // An item counts while its transaction is still open and the item itself is neither undone nor
  // rolled back. A 'pending' or 'applied' item of an 'applied' transaction counts 1; once marked
  // 'undone' it counts 0.
  ASSIGN_OR_RETURN(Statement stmt,
                   Statement::prepare_kept(db, "SELECT COUNT(*) FROM transaction_items i JOIN transactions t ON "
                                               "t.id=i.transaction_id WHERE i.file_id=?1 AND t.status IN "
                                               "('executing','applied','undoing','interrupted') AND i.status NOT IN "
                                               "('undone','rolled_back')"));
  return query_count_row(stmt, file_id);
}

Status insert_transaction_directory(Database& db, std::string_view transaction_id, std::string_view path) {
  // OR IGNORE turns a uniqueness clash into no new row and no error, so recording the same folder
  // twice keeps a single record.
  ASSIGN_OR_RETURN(Statement insert,
                   Statement::prepare_kept(db,
                                           "INSERT OR IGNORE INTO transaction_directories(transaction_id,path) "
                                           "VALUES(?1,?2)"));
  insert.bind_text(1, transaction_id);
  insert.bind_text(2, path);
  return insert.run();
}

Result<std::vector<std::string>> load_transaction_directories(Database& db, std::string_view transaction_id) {
  // length(path) DESC puts "/a/b/c" (6) before "/a/b" (4) before "/a" (2), so each folder comes
  // before its parent and can be removed first.
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "SELECT path FROM transaction_directories WHERE "
                                                          "transaction_id=?1 ORDER BY length(path) DESC"));
  stmt.bind_text(1, transaction_id);
  return collect_rows<std::string>(stmt, [](const Statement& row) { return row.column_text(0); });
}

Status insert_transaction_entry(Database& db, std::string_view transaction_id, const TransactionEntryRow& entry) {
  // OR REPLACE deletes a clashing record and inserts this one, so device, inode and the settling
  // columns of an earlier record are lost. source_removed always starts as 0.
  ASSIGN_OR_RETURN(Statement insert,
                   Statement::prepare_kept(db,
                                           "INSERT OR REPLACE INTO transaction_entries(transaction_id,item_no,folder,"
                                           "name,kind,device,inode,set_aside_from,size,source_removed) "
                                           "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,0)"));
  insert.bind_text(1, transaction_id);
  insert.bind_int64(2, entry.item_no);
  insert.bind_text(3, entry.folder);
  insert.bind_text(4, entry.name);
  insert.bind_text(5, entry.kind);
  // device and inode are nullopt until identify_transaction_entry fills them in after the entry
  // exists.
  insert.bind_optional_int64(6, entry.device);
  insert.bind_optional_int64(7, entry.inode);
  insert.bind_optional_text(8, entry.set_aside_from);
  insert.bind_optional_int64(9, entry.size);
  return insert.run();
}

Status identify_transaction_entry(Database& db, std::string_view transaction_id, std::string_view folder,
                                  std::string_view name, std::string_view kind, std::int64_t device,
                                  std::int64_t inode) {
  // The record is matched on transaction, folder, name and kind together; a mismatch updates
  // nothing and still succeeds.
  ASSIGN_OR_RETURN(Statement update,
                   Statement::prepare_kept(db, "UPDATE transaction_entries SET device=?5,inode=?6 WHERE "
                                               "transaction_id=?1 AND folder=?2 AND name=?3 AND kind=?4"));
  update.bind_text(1, transaction_id);
  update.bind_text(2, folder);
  update.bind_text(3, name);
  update.bind_text(4, kind);
  update.bind_int64(5, device);
  update.bind_int64(6, inode);
  return update.run();
}

Status mark_copy_source_removed(Database& db, std::string_view transaction_id, std::string_view folder,
                                std::string_view name) {
  ASSIGN_OR_RETURN(Statement update,
                   Statement::prepare_kept(db, "UPDATE transaction_entries SET source_removed=1 WHERE "
                                               "transaction_id=?1 AND folder=?2 AND name=?3 AND kind='copy'"));
  update.bind_text(1, transaction_id);
  update.bind_text(2, folder);
  update.bind_text(3, name);
  RETURN_IF_ERROR(update.run());
  // Unlike the other updates, this one requires exactly one changed row. A missing record, or one
  // whose kind is not 'copy', gives kNoRowsMessage.
  if (sqlite3_changes(db.handle()) != 1) return error(kNoRowsMessage);
  return ok_status();
}

Status mark_source_settling(Database& db, std::string_view transaction_id, std::string_view source_folder,
                            std::string_view aside, const SettlingMark& mark, std::string_view copy_folder,
                            std::string_view copy_name) {
  // Both updates run inside one run_in_transaction call, so an error from either is returned from
  // the lambda and the two changes are made together.
  return run_in_transaction(db, [&]() -> Status {
    ASSIGN_OR_RETURN(Statement update,
                     Statement::prepare_kept(db, "UPDATE transaction_entries SET kind='settling',mtime_ns=?4,"
                                                 "ctime_ns=?5,settle_after=?6,activity_kind=?7 WHERE "
                                                 "transaction_id=?1 AND folder=?2 AND name=?3 AND kind='aside'"));
    update.bind_text(1, transaction_id);
    update.bind_text(2, source_folder);
    update.bind_text(3, aside);
    update.bind_optional_int64(4, mark.mtime_ns);
    update.bind_optional_int64(5, mark.ctime_ns);
    update.bind_int64(6, mark.settle_after_ms);
    update.bind_text(7, mark.activity_kind);
    RETURN_IF_ERROR(update.run());
    if (sqlite3_changes(db.handle()) != 1) return error(kNoRowsMessage);
    // With an empty copy_name there is no copy to mark, and copy_folder is ignored.
    if (copy_name.empty()) return ok_status();
    return mark_copy_source_removed(db, transaction_id, copy_folder, copy_name);
  });
}

Status note_settled_as(Database& db, std::string_view transaction_id, std::string_view folder, std::string_view name,
                       std::string_view settled_as) {
  ASSIGN_OR_RETURN(Statement update,
                   Statement::prepare_kept(db, "UPDATE transaction_entries SET settled_as=?4 WHERE transaction_id=?1 "
                                               "AND folder=?2 AND name=?3 AND kind='settling'"));
  update.bind_text(1, transaction_id);
  update.bind_text(2, folder);
  update.bind_text(3, name);
  update.bind_text(4, settled_as);
  return update.run();
}

Status finish_settling(Database& db, std::string_view transaction_id, std::string_view folder, std::string_view name,
                       std::string_view workspace_id, std::string_view kind, const std::string& message) {
  // The activity entry and the removal of the record are made inside one run_in_transaction call.
  return run_in_transaction(db, [&]() -> Status {
    RETURN_IF_ERROR(insert_activity(db, std::string(workspace_id), kind, message));
    // The kind is fixed as "settling", so only a settling record with this folder and name is
    // dropped.
    return delete_transaction_entry(db, transaction_id, folder, name, "settling");
  });
}

Result<std::string> load_transaction_status(Database& db, std::string_view id) {
  return query_single_text(db, "SELECT status FROM transactions WHERE id=?1", id);
}

Result<std::vector<std::string>> transactions_with_entries(Database& db, std::string_view workspace_id) {
  // EXISTS keeps only the transactions with at least one entry record, oldest first, with rowid
  // breaking ties.
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "SELECT id FROM transactions WHERE workspace_id=?1 AND "
                                                          "EXISTS(SELECT 1 FROM transaction_entries e WHERE "
                                                          "e.transaction_id=transactions.id) ORDER BY created_at,rowid"));
  stmt.bind_text(1, workspace_id);
  return collect_rows<std::string>(stmt, [](const Statement& row) { return row.column_text(0); });
}

Result<std::vector<std::string>> workspaces_with_entries(Database& db) {
  // DISTINCT gives each workspace once, however many entry records its transactions hold.
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "SELECT DISTINCT t.workspace_id FROM transactions t JOIN "
                                                          "transaction_entries e ON e.transaction_id=t.id"));
  return collect_rows<std::string>(stmt, [](const Statement& row) { return row.column_text(0); });
}

Status delete_transaction_entry(Database& db, std::string_view transaction_id, std::string_view folder,
                                std::string_view name, std::string_view kind) {
  ASSIGN_OR_RETURN(Statement stmt,
                   Statement::prepare_kept(db, "DELETE FROM transaction_entries WHERE transaction_id=?1 AND "
                                               "folder=?2 AND name=?3 AND kind=?4"));
  stmt.bind_text(1, transaction_id);
  stmt.bind_text(2, folder);
  stmt.bind_text(3, name);
  stmt.bind_text(4, kind);
  return stmt.run();
}

Status delete_transaction_entries(Database& db, std::string_view transaction_id) {
  // Settling records survive this call; each one is dropped on its own through finish_settling.
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "DELETE FROM transaction_entries WHERE transaction_id=?1 "
                                                          "AND kind!='settling'"));
  stmt.bind_text(1, transaction_id);
  return stmt.run();
}

Result<std::vector<TransactionEntryRow>> load_transaction_entries(Database& db, std::string_view transaction_id) {
  ASSIGN_OR_RETURN(Statement stmt,
                   Statement::prepare_kept(db, "SELECT item_no,folder,name,kind,device,inode,set_aside_from,size,"
                                               "source_removed,mtime_ns,ctime_ns,settle_after,activity_kind,"
                                               "settled_as FROM transaction_entries WHERE transaction_id=?1 "
                                               "ORDER BY rowid"));
  stmt.bind_text(1, transaction_id);
  return collect_rows<TransactionEntryRow>(stmt, [](const Statement& row) -> Result<TransactionEntryRow> {
    TransactionEntryRow entry;
    ASSIGN_OR_RETURN(entry.item_no, row.column_int64(0));
    ASSIGN_OR_RETURN(entry.folder, row.column_text(1));
    ASSIGN_OR_RETURN(entry.name, row.column_text(2));
    ASSIGN_OR_RETURN(entry.kind, row.column_text(3));
    ASSIGN_OR_RETURN(entry.device, row.column_optional_int64(4));
    ASSIGN_OR_RETURN(entry.inode, row.column_optional_int64(5));
    ASSIGN_OR_RETURN(entry.set_aside_from, row.column_optional_text(6));
    ASSIGN_OR_RETURN(entry.size, row.column_optional_int64(7));
    // source_removed is stored as an integer, and any nonzero value reads as true.
    ASSIGN_OR_RETURN(const std::int64_t removed, row.column_int64(8));
    entry.source_removed = removed != 0;
    ASSIGN_OR_RETURN(entry.mtime_ns, row.column_optional_int64(9));
    ASSIGN_OR_RETURN(entry.ctime_ns, row.column_optional_int64(10));
    ASSIGN_OR_RETURN(entry.settle_after_ms, row.column_optional_int64(11));
    ASSIGN_OR_RETURN(entry.activity_kind, row.column_optional_text(12));
    ASSIGN_OR_RETURN(entry.settled_as, row.column_optional_text(13));
    return entry;
  });
}

Status update_file_location(Database& db, std::string_view file_id, std::string_view path, std::string_view name,
                            std::string_view status) {
  // The number of changed rows is not checked, so an unknown file_id updates nothing and still
  // succeeds.
  ASSIGN_OR_RETURN(Statement update, Statement::prepare_kept(db, "UPDATE files SET path=?2,name=?3,status=?4 WHERE id=?1"));
  update.bind_text(1, file_id);
  update.bind_text(2, path);
  update.bind_text(3, name);
  update.bind_text(4, status);
  return update.run();
}

Result<std::int64_t> displace_file_row(Database& db, std::string_view id) {
  // Appends the marker and the row's own id to its path, so "docs/a.pdf" with id X becomes
  // "docs/a.pdf#quorvane-missing-X". The path is freed for another row, and two displaced rows
  // never collide.
  ASSIGN_OR_RETURN(Statement stmt,
                   Statement::prepare_kept(db,
                                           "UPDATE files SET path=path || '#quorvane-missing-' || id,status='missing' "
                                           "WHERE id=?1"));
  stmt.bind_text(1, id);
  RETURN_IF_ERROR(stmt.run());
  // The count is 0 when no row has this id, and 1 when the row was displaced.
  return static_cast<std::int64_t>(sqlite3_changes(db.handle()));
}

Status mark_others_at_path_missing(Database& db, std::string_view workspace_id, std::string_view path,
                                   std::string_view file_id) {
  ASSIGN_OR_RETURN(Statement stmt,
                   Statement::prepare_kept(db, "UPDATE files SET status='missing' WHERE workspace_id=?1 AND "
                                               "path=?2 AND id!=?3"));
  stmt.bind_text(1, workspace_id);
  stmt.bind_text(2, path);
  stmt.bind_text(3, file_id);
  return stmt.run();
}

}  // namespace quorvane
