// Keeping the file index in step with the files a transaction moves. Every operation runs under
// the caller's store lock, statement by statement in autocommit; none takes a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/journal.h"  // TransactionItemRow, displace_file_row
#include "database/sqlite.h"
#include "records/result.h"

namespace quorvane {

// The text of a file-system path as the store holds it: UTF-8, ill-formed parts as U+FFFD.
std::string path_text(std::string_view path);

// Moves the file's index row to `new_path` (name = its last component) with `status`, displacing
// a stale row that claims the path, and renames the stored analysis to match.
Status update_file_index(Database& db, std::string_view file_id, std::string_view new_path, std::string_view status);

// Success when update_file_index would not refuse to move the file's row to `path` for another
// row there; `file_now` is where the file stands now, whose content the decision reads. Else
// "目标路径被另一条文件索引占用，请重新扫描后处理冲突。". Changes nothing.
Status check_index_takes(Database& db, std::string_view file_id, std::string_view path, std::string_view file_now);

// Puts back the analysis saved with a journal item (nothing to do when none was saved).
Status restore_item_analysis(Database& db, std::string_view transaction_id, std::int64_t item_no,
                             std::string_view file_id);

// The index update for a file an undo has put back at the item's old path.
Status update_index_after_undo(Database& db, std::string_view transaction_id, const TransactionItemRow& item);

}  // namespace quorvane
