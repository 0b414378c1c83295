/*
 * Keeps the file index in step with the files a transaction moves, working only through the store.
 * update_file_index moves a file's row to its new path: it first settles any other row claiming
 * that path through may_displace, then renames the stored analysis to the new name.
 * check_index_takes makes the same decision without writing anything. restore_item_analysis and
 * update_index_after_undo put back the journalled analysis once a rollback or an undo has returned
 * a file.
 */
#include "transactions/index_upkeep.h"

#include <optional>

#include "database/journal.h"
#include "database/queries.h"
#include "parsers/decode.h"
#include "parsers/hash.h"
#include "records/json.h"
#include "records/records.h"
#include "records/text.h"
#include "transactions/path_checks.h"

namespace quorvane {

namespace {

constexpr const char* kIndexOccupied = "目标路径被另一条文件索引占用，请重新扫描后处理冲突。";

// A live row may give way only when it is this file's own stale entry: no open journal item
// refers to it and it and the moved file hold the same content.
Result<bool> may_displace(Database& db, const IndexedFile& other, const FileRecord& record, const std::string& new_path) {
  // A row already marked missing gives way at once, before the journal or the content is looked
  // at.
  if (other.status == file_status::kMissing) return true;
  ASSIGN_OR_RETURN(std::int64_t open, count_open_items_of_file(db, other.id));
  // An open journal item still naming the other row means its file may yet be moved back there, so
  // that row keeps the path.
  if (open > 0) return false;
  if (other.sha256 != record.sha256) return false;
  // Last, the content now at `new_path` must hash to this file's recorded sha256; a read failure
  // counts as refusal, not as an error.
  Result<std::string> hash = sha256_file(new_path);
  return hash.ok() && *hash == record.sha256;
}

}  // namespace

std::string path_text(std::string_view path) { return parsers::decode_utf8_lossy(path); }

Status update_file_index(Database& db, std::string_view file_id, std::string_view new_path, std::string_view status) {
  ASSIGN_OR_RETURN(FileRecord record, get_file(db, file_id));
  const std::string text = path_text(new_path);
  const std::string_view last = last_component(new_path);
  // The name is stored exactly, while the path text is lossy. A last component of ill-formed
  // UTF-8, or one that is empty, "." or "..", is refused here.
  if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) return error("目标文件名无效。");
  const std::string name(last);

  // The index holds one row per path (ASCII case ignored): any row there but this file's claims it.
  ASSIGN_OR_RETURN(std::optional<IndexedFile> other, find_indexed_file(db, record.workspaceId, text));
  // When the row found is this file's own, no displacement is needed.
  if (other && other->id != file_id) {
    ASSIGN_OR_RETURN(bool displace, may_displace(db, *other, record, std::string(new_path)));
    if (!displace) return error(kIndexOccupied);
    RETURN_IF_ERROR(displace_file_row(db, other->id));
  }

  RETURN_IF_ERROR(update_file_location(db, file_id, text, name, status));

  // The row is re-read after the location update. A read failure or a missing analysis still ends
  // in success, because the move itself is already recorded.
  Result<FileRecord> moved = get_file(db, file_id);
  if (!moved.ok() || !moved->analysis) return ok_status();
  FileAnalysis analysis = *moved->analysis;
  // Both names become the actual name, so the suggestion no longer differs from the file as it now
  // stands.
  analysis.originalName = name;
  analysis.suggestedName = name;
  return store_analysis(db, analysis, status, moved->extractError);
}

Status check_index_takes(Database& db, std::string_view file_id, std::string_view path, std::string_view file_now) {
  ASSIGN_OR_RETURN(FileRecord record, get_file(db, file_id));
  ASSIGN_OR_RETURN(std::optional<IndexedFile> other, find_indexed_file(db, record.workspaceId, path_text(path)));
  if (!other || other->id == file_id) return ok_status();
  ASSIGN_OR_RETURN(bool displace, may_displace(db, *other, record, std::string(file_now)));
  if (!displace) return error(kIndexOccupied);
  return ok_status();
}

Status restore_item_analysis(Database& db, std::string_view transaction_id, std::int64_t item_no,
                             std::string_view file_id) {
  ASSIGN_OR_RETURN(std::optional<std::string> saved, load_item_analysis_json(db, transaction_id, item_no));
  if (!saved) return ok_status();
  ASSIGN_OR_RETURN(FileAnalysis analysis, visit_file_analysis_json_map(*saved));
  ASSIGN_OR_RETURN(FileRecord record, get_file(db, file_id));
  // Example: a saved suggestedName "a.pdf" for a file now indexed as "a.pdf" stores kNoChange; any
  // other name stores kSuggested.
  const char* status = analysis.suggestedName == record.name ? file_status::kNoChange : file_status::kSuggested;
  return store_analysis(db, analysis, status, record.extractError);
}

Status update_index_after_undo(Database& db, std::string_view transaction_id, const TransactionItemRow& item) {
  RETURN_IF_ERROR(update_file_index(db, item.file_id, item.old_path, file_status::kSuggested));
  RETURN_IF_ERROR(restore_item_analysis(db, transaction_id, item.item_no, item.file_id));
  ASSIGN_OR_RETURN(FileRecord record, get_file(db, item.file_id));
  // The file has left `new_path`, so other rows indexed there are marked missing.
  return mark_others_at_path_missing(db, record.workspaceId, path_text(item.new_path), item.file_id);
}

}  // namespace quorvane
