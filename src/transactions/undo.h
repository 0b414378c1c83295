// Undoing the newest undoable transaction of a workspace, decided item by item from the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "records/records.h"
#include "records/result.h"
#include "state/app_state.h"
#include "transactions/journal_steps.h"
#include "transactions/path_checks.h"

namespace quorvane {

// The job: job lock tried, store lock held for the whole run, then undo_transaction.
Result<TransactionResult> run_undo_job(const SharedAppState& state, std::string_view workspace_id);

// Checks every item first, then moves the files back, restores their index rows and analyses,
// removes the temporary copies a cut-off move left in the items' folders, then the transaction's
// folders when empty, and marks it "undone". The caller holds the store lock.
Result<TransactionResult> undo_transaction(Database& db, std::string_view workspace_id,
                                           const TransactionHooks& hooks = {});

// Re-creates the missing folders above `old_path` inside `root`, each beneath the root's handle;
// answers those it made, in order.
Result<std::vector<std::string>> ensure_original_dir(const WorkspaceRoot& root, const std::string& old_path);

}  // namespace quorvane
