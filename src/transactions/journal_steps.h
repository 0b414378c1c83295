// Pieces shared by execution, rollback and undo: the locking of a file job, the folders a move
// needs, the removal of folders a transaction made, and the seam tests use to interrupt a run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "records/records.h"
#include "records/result.h"
#include "state/app_state.h"
#include "transactions/path_checks.h"

namespace quorvane {

// Observation points of a file job; empty functions do nothing. Tests use them to change the
// disk at a chosen moment or to end the process there.
struct TransactionHooks {
  // Right before each file move, with its source and target.
  std::function<void(const std::string& from, const std::string& to)> before_move;
  // Right after each journal or index write, folder creation and file move; `what` names it.
  std::function<void(std::string_view what)> after_step;
};

// Sets a transaction's status, updated at the current time.
Status set_transaction_status(Database& db, std::string_view transaction_id, std::string_view status);

// The text the journal keeps of a file's access: its permission bits in octal, its owner and its
// group, as "0640:1000:1000".
std::string file_access_text(const FileAccess& access);

// The access a journal text gives; nothing for none, or for a text not of that form.
std::optional<FileAccess> parse_file_access(const std::optional<std::string>& text);

// The access text of the entry at `path` now (links not followed); nothing when it cannot be read.
std::optional<std::string> access_at(const std::string& path);

// Runs `after_step` when set.
void note_step(const TransactionHooks& hooks, std::string_view what);

// The steps of a move between file systems, passed on to `after_step`.
MoveStepNote step_note(const TransactionHooks& hooks);

// Tries the job lock ("已有任务正在运行。"), waits for the lock of the workspace's disks (a settling
// or sweep of the workspace in progress) and then for the store lock, runs `body` with the store,
// then releases the job lock before the store lock.
Result<TransactionResult> run_file_job(const SharedAppState& state, std::string_view workspace_id,
                                       const std::function<Result<TransactionResult>(Database&)>& body);

// The folders from `folder` upwards that do not exist (not even through a link), outermost
// first; "目标目录无效。" when no existing folder is found above them.
Result<std::vector<std::string>> missing_folders(const std::string& folder);

// Creates one folder whose parent exists, in that parent opened beneath the root's handle; a
// folder already there (not a link) counts as made. A link met on the way answers
// "文件移动失败：{}", any other failure `failure_prefix` followed by the system's error text.
Status make_folder(const WorkspaceRoot& root, const std::string& folder, std::string_view failure_prefix);

// Removes `folder` when it is a real, empty directory, in its parent opened beneath the root's
// handle (so never through a link); anything else stays, without a report.
void remove_empty_folder(const WorkspaceRoot& root, const std::string& folder);

}  // namespace quorvane
