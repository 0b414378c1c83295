// Executing a stored preview as one journalled file transaction, rolled back when a step fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/journal.h"  // delete_preview
#include "database/sqlite.h"
#include "records/records.h"
#include "records/result.h"
#include "state/app_state.h"
#include "transactions/disk_presence.h"
#include "transactions/journal_steps.h"
#include "transactions/path_checks.h"

namespace quorvane {

// One file this run has moved: its position among the changed items, its plan and the hash of
// its content as journalled.
struct AppliedItem {
  std::int64_t item_no = 0;
  PreviewItem item;
  std::string sha256;
  std::optional<FileAccess> access;  // what the file had before the move, given back to a copy made by its reversal
  ItemDisks disks;                   // the file systems of its folders as journalled, checked before its reversal
};

// The job: job lock tried, store lock held for the whole run, then execute_preview.
Result<TransactionResult> run_execute_job(const SharedAppState& state, std::string_view workspace_id,
                                          std::string_view preview_id);

// Re-checks the stored preview against the index and the disk, journals it, applies it and
// answers the result; a failure after the first move rolls back. The caller holds the store lock.
Result<TransactionResult> execute_preview(Database& db, std::string_view workspace_id, std::string_view preview_id,
                                          const TransactionHooks& hooks = {});

// Moves the applied files back (last first), restores their index rows and analyses, removes the
// folders the run made when empty, records the outcome, and answers the failure message for
// `reason`. An entry that cannot be reversed stays "applied" for the undo.
std::string rollback_transaction(Database& db, const WorkspaceRoot& root, std::string_view transaction_id,
                                 const std::vector<AppliedItem>& applied, const std::vector<std::string>& created_folders,
                                 std::string_view reason, const TransactionHooks& hooks = {});

}  // namespace quorvane
