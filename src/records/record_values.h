// The values of the records' value sets that the code compares or writes by name, as stored and
// as sent: the status of a transaction, of its items and of a file, the kind of a preview item
// and of an activity entry.
#pragma once

namespace quorvane {

// TransactionStatus
inline constexpr char kTransactionExecuting[] = "executing";
inline constexpr char kTransactionApplied[] = "applied";
inline constexpr char kTransactionRolledBack[] = "rolled_back";
inline constexpr char kTransactionInterrupted[] = "interrupted";
inline constexpr char kTransactionUndoing[] = "undoing";
inline constexpr char kTransactionUndone[] = "undone";

// TransactionItemStatus
inline constexpr char kItemPending[] = "pending";
inline constexpr char kItemApplied[] = "applied";
inline constexpr char kItemRolledBack[] = "rolled_back";
inline constexpr char kItemUndone[] = "undone";

// PreviewItemKind
inline constexpr char kKindRename[] = "RENAME";
inline constexpr char kKindMove[] = "MOVE";
inline constexpr char kKindRenameMove[] = "RENAME_MOVE";
inline constexpr char kKindNoChange[] = "NO_CHANGE";
inline constexpr char kKindConflict[] = "CONFLICT";
inline constexpr char kKindUndo[] = "UNDO";

// FileStatus, the values a transaction sets or compares
inline constexpr char kFileSuggested[] = "suggested";
inline constexpr char kFileNoChange[] = "no_change";
inline constexpr char kFileOrganized[] = "organized";
inline constexpr char kFileMissing[] = "missing";

// ActivityKind, the entries a transaction writes
inline constexpr char kActivityOrganize[] = "organize";
inline constexpr char kActivityUndo[] = "undo";

}  // namespace quorvane
