// The statements on the journal of file transactions (tables transactions, transaction_items,
// transaction_directories), the stored previews, and the index rows a transaction moves. Call each
// while holding the store lock; every one runs in autocommit. A failure is the database layer's
// text alone unless a sentence is named here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "records/result.h"

namespace quorvane {

// One journal item as the undo reads it.
struct TransactionItemRow {
  std::int64_t item_no = 0;
  std::string file_id;
  std::string old_path;
  std::string new_path;
  std::string sha256;
  std::string status;  // TransactionItemStatus
  std::optional<std::string> source_access = std::nullopt;  // the file's access before its move (file_access_text); none in older stores
  // The file systems of its old and new folder (disk_identity_text); none in older stores.
  std::optional<std::string> old_folder_disk = std::nullopt;
  std::optional<std::string> new_folder_disk = std::nullopt;
};

// One entry a move of the program made of its own (a temporary copy, a reservation, a set-aside
// source, a copy or second name at the target), recorded before it was created.
struct TransactionEntryRow {
  std::int64_t item_no = 0;
  std::string folder;  // the folder's path, as the item's paths spell it
  std::string name;
  std::string kind;  // "temporary", "reservation", "aside", "copy" or "link"
  std::optional<std::int64_t> device;  // its identity, once known
  std::optional<std::int64_t> inode;
  std::optional<std::string> set_aside_from;  // for an aside: the name it had
  // Its size as made (for a temporary copy, the most it holds), by which it is told on a disk that
  // numbers files anew at each mount.
  std::optional<std::int64_t> size;
  // For a copy: its move went on to remove the source, so the copy is the file itself now.
  bool source_removed = false;
  // For a source left to settle ("settling"): its modification and change times once set aside
  // (none: not known, as a writer may have reached it first), when its settling time is over
  // (milliseconds of the system clock), the kind of activity its late save is told as, and the
  // visible name it was about to be given, once chosen.
  std::optional<std::int64_t> mtime_ns;
  std::optional<std::int64_t> ctime_ns;
  std::optional<std::int64_t> settle_after_ms;
  std::optional<std::string> activity_kind;
  std::optional<std::string> settled_as;
};

// What a source left to settle was once set aside, and when and as what it settles.
struct SettlingMark {
  std::optional<std::int64_t> mtime_ns;
  std::optional<std::int64_t> ctime_ns;
  std::int64_t settle_after_ms = 0;
  std::string activity_kind;
};

// One stored preview's row.
struct PreviewRow {
  std::string workspace_id;
  std::string payload;
  std::string expires_at;
};

// Stores a preview's payload until `expires_at`.
Status insert_preview(Database& db, std::string_view id, std::string_view workspace_id, std::string_view payload,
                      std::string_view expires_at);
// The row of preview `id`; nullopt when there is none.
Result<std::optional<PreviewRow>> load_preview(Database& db, std::string_view id);
// Deletes one stored preview; the number of rows deleted or the store's error.
Result<std::int64_t> delete_preview(Database& db, std::string_view preview_id);

// A new transaction, "executing", created and updated at `now`.
Status insert_transaction(Database& db, std::string_view id, std::string_view workspace_id, std::string_view now);
// Sets a transaction's status and its update time.
Status update_transaction_status(Database& db, std::string_view id, std::string_view status,
                                 std::string_view updated_at);
// The newest undoable transaction of a workspace ("applied", "interrupted", "undoing",
// "executing"; the later inserted of two made at one time); nullopt when there is none.
Result<std::optional<std::string>> newest_undoable_transaction(Database& db, std::string_view workspace_id);

// A "pending" item of a transaction, with the access its file had (file_access_text) and the file
// systems of its two folders (disk_identity_text) when known.
Status insert_transaction_item(Database& db, std::string_view transaction_id, std::int64_t item_no,
                               std::string_view file_id, std::string_view old_path, std::string_view new_path,
                               std::string_view sha256, const std::optional<std::string>& analysis_json,
                               const std::optional<std::string>& source_access = std::nullopt,
                               const std::optional<std::string>& old_folder_disk = std::nullopt,
                               const std::optional<std::string>& new_folder_disk = std::nullopt);
// Marks one item "applied", "rolled_back" or "undone".
Status mark_item_applied(Database& db, std::string_view transaction_id, std::int64_t item_no);
Status mark_item_rolled_back(Database& db, std::string_view transaction_id, std::int64_t item_no);
Status mark_item_undone(Database& db, std::string_view transaction_id, std::int64_t item_no);
// A transaction's items, newest first.
Result<std::vector<TransactionItemRow>> load_transaction_items(Database& db, std::string_view transaction_id);
// The analysis saved with one item (nullopt when none was); kNoRowsMessage when there is no item.
Result<std::optional<std::string>> load_item_analysis_json(Database& db, std::string_view transaction_id,
                                                           std::int64_t item_no);
// The items of open transactions ("executing", "applied", "undoing", "interrupted") not yet
// undone or rolled back that refer to the file.
Result<std::int64_t> count_open_items_of_file(Database& db, std::string_view file_id);

// Records a folder a transaction is about to create; a second record of it is ignored.
Status insert_transaction_directory(Database& db, std::string_view transaction_id, std::string_view path);
// A transaction's recorded folders, the longest path first (so a folder before its parents).
Result<std::vector<std::string>> load_transaction_directories(Database& db, std::string_view transaction_id);

// Records an entry about to be made for an item (a record of the same entry is replaced).
Status insert_transaction_entry(Database& db, std::string_view transaction_id, const TransactionEntryRow& entry);
// Records the identity of an entry once made.
Status identify_transaction_entry(Database& db, std::string_view transaction_id, std::string_view folder,
                                  std::string_view name, std::string_view kind, std::int64_t device,
                                  std::int64_t inode);
// Marks the record of the copy `name` in `folder` as its move removing its source; the store's error,
// or kNoRowsMessage when there is no such record.
Status mark_copy_source_removed(Database& db, std::string_view transaction_id, std::string_view folder,
                                std::string_view name);
// At once: the record of the set-aside source `aside` in `source_folder` becomes one left to settle
// (`mark`), and, when `copy_name` is not empty, the copy `copy_name` in `copy_folder` is marked as
// its move removing its source. The store's error, or kNoRowsMessage when a record is missing.
Status mark_source_settling(Database& db, std::string_view transaction_id, std::string_view source_folder,
                            std::string_view aside, const SettlingMark& mark, std::string_view copy_folder,
                            std::string_view copy_name);
// Records the visible name a source left to settle is about to be given.
Status note_settled_as(Database& db, std::string_view transaction_id, std::string_view folder, std::string_view name,
                       std::string_view settled_as);
// At once: the activity entry `message` of `kind` for `workspace_id`, and the record of the settled
// source `name` in `folder` dropped.
Status finish_settling(Database& db, std::string_view transaction_id, std::string_view folder, std::string_view name,
                       std::string_view workspace_id, std::string_view kind, const std::string& message);
// The status of transaction `id`; kNoRowsMessage when there is none.
Result<std::string> load_transaction_status(Database& db, std::string_view id);
// The transactions of a workspace that still hold entry records, the oldest first.
Result<std::vector<std::string>> transactions_with_entries(Database& db, std::string_view workspace_id);
// The workspaces with a transaction that still holds entry records.
Result<std::vector<std::string>> workspaces_with_entries(Database& db);
// Drops the record of one entry.
Status delete_transaction_entry(Database& db, std::string_view transaction_id, std::string_view folder,
                                std::string_view name, std::string_view kind);
// Drops every entry record of a transaction but those of sources left to settle.
Status delete_transaction_entries(Database& db, std::string_view transaction_id);
// A transaction's entry records, in the order they were written.
Result<std::vector<TransactionEntryRow>> load_transaction_entries(Database& db, std::string_view transaction_id);

// Moves a file's index row to `path` with `name` and `status`.
Status update_file_location(Database& db, std::string_view file_id, std::string_view path, std::string_view name,
                            std::string_view status);
// Moves the row `id` out of every real path's way and marks it "missing"; the store's error as is.
Result<std::int64_t> displace_file_row(Database& db, std::string_view id);
// Marks "missing" every other row of the workspace at exactly `path`.
Status mark_others_at_path_missing(Database& db, std::string_view workspace_id, std::string_view path,
                                   std::string_view file_id);

}  // namespace quorvane
