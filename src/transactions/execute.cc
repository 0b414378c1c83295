#include "transactions/execute.h"

#include <map>
#include <optional>

#include "database/ids.h"
#include "database/journal.h"
#include "database/queries.h"
#include "parsers/hash.h"
#include "records/json.h"
#include "records/records.h"
#include "records/text.h"
#include "transactions/index_upkeep.h"
#include "transactions/path_checks.h"
#include "transactions/preview.h"
#include "transactions/settling.h"

namespace quorvane {

namespace {

// Load: the stored preview, checked to belong to the workspace and still be valid.
Result<StoredPreview> load_stored_preview(Database& db, std::string_view workspace_id, std::string_view preview_id) {
  ASSIGN_OR_RETURN(std::optional<PreviewRow> row, load_preview(db, preview_id));
  if (!row) return error("预览已失效，请重新生成预览。");
  // Both are timestamps of one form, so byte order is time order.
  if (row->workspace_id != workspace_id || row->expires_at < now_rfc3339()) {
    return error("预览已过期或不属于当前 Workspace，请重新生成。");
  }
  Result<StoredPreview> stored = visit_stored_preview_json(row->payload);
  if (!stored.ok()) return error("预览数据损坏：" + stored.message());
  if (stored->publicPreview.conflictCount != 0) return error("预览包含冲突，请先解决并重新预览。");
  return stored;
}

// Re-check of one item: the index, the analysis and the disk still match what the preview saw.
Status recheck_item(Database& db, const std::string& root, const PreviewItem& item,
                    const std::map<std::string, const SourceSnapshot*>& snapshots) {
  const auto found = snapshots.find(item.fileId);
  // The move takes the item's own old path, so it must be the path checked here.
  if (found == snapshots.end() || found->second->path != item.oldPath) return error("预览数据不完整。");
  const SourceSnapshot& snap = *found->second;
  ASSIGN_OR_RETURN(FileRecord record, get_file(db, snap.fileId));
  if (record.path != snap.path || record.sha256 != snap.sha256 || record.size != snap.size) {
    return error(record.name + " 在预览后发生变化，请重新扫描和预览。");
  }
  if (!record.analysis) return error("预览后的分析结果已删除，请重新预览。");
  if (record.analysis->suggestedName != snap.suggestedName || record.analysis->suggestedFolder != snap.suggestedFolder) {
    return error("预览后的建议已变化，请重新预览。");
  }
  RETURN_IF_ERROR(check_source_file(root, snap.path));
  ASSIGN_OR_RETURN(std::string hash, sha256_file(snap.path));
  if (hash != snap.sha256) return error(record.name + " 的内容已变化，请重新扫描和预览。");
  if (item.kind == preview_kind::kNoChange) return ok_status();
  RETURN_IF_ERROR(check_target_path(root, item.newPath));
  if (path_occupied(item.newPath)) return error("目标文件已存在，请重新预览：" + item.newPath);
  return ok_status();
}

// Journal: the transaction row and one "pending" item per change, before any file is touched.
Status write_journal(Database& db, const WorkspaceRoot& root, std::string_view transaction_id,
                     std::string_view workspace_id, const std::vector<const PreviewItem*>& changed,
                     const std::map<std::string, const SourceSnapshot*>& snapshots, const TransactionHooks& hooks,
                     bool& transaction_written, std::vector<std::optional<FileAccess>>& accesses,
                     std::vector<ItemDisks>& disks) {
  RETURN_IF_ERROR(insert_transaction(db, transaction_id, workspace_id, now_rfc3339()));
  transaction_written = true;
  note_step(hooks, "transaction");
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const PreviewItem& item = *changed[i];
    const SourceSnapshot& snap = *snapshots.at(item.fileId);
    ASSIGN_OR_RETURN(FileRecord record, get_file(db, item.fileId));
    std::optional<std::string> analysis_json;
    if (record.analysis) analysis_json = to_json(serialize_file_analysis, *record.analysis);
    const std::optional<std::string> access = access_at(item.oldPath);
    const ItemDisks on = item_disks_of(root, item.oldPath, item.newPath);
    RETURN_IF_ERROR(insert_transaction_item(db, transaction_id, static_cast<std::int64_t>(i), item.fileId, item.oldPath,
                                            item.newPath, snap.sha256, analysis_json, access, on.old_folder,
                                            on.new_folder));
    accesses.push_back(parse_file_access(access));
    disks.push_back(on);
    note_step(hooks, "item");
  }
  return ok_status();
}

// Both checks again right before a step that touches the disk for this item.
Status check_move(const std::string& root, const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(check_source_file(root, from));
  return check_target_path(root, to);
}

// The same before a move back: the old name was the disk's own, whatever its length.
Status check_move_back(const std::string& root, const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(check_source_file(root, from));
  return check_restored_path(root, to);
}

// Apply one item: its folders (each journalled before it is made), the move, the item marked,
// the index. A failure is the reason for the rollback.
Status apply_item(Database& db, const WorkspaceRoot& root, std::string_view transaction_id, std::int64_t item_no,
                  const PreviewItem& item, const std::string& sha256, const std::optional<FileAccess>& access,
                  const ItemDisks& disks, std::vector<AppliedItem>& applied,
                  std::vector<std::string>& created, const TransactionHooks& hooks) {
  const std::string parent = parent_path(item.newPath);
  if (!parent.empty()) {
    ASSIGN_OR_RETURN(std::vector<std::string> missing, missing_folders(parent));
    for (const std::string& folder : missing) {
      RETURN_IF_ERROR(check_move(root.path, item.oldPath, item.newPath));
      RETURN_IF_ERROR(check_move_disks(root, item.oldPath, disks.old_folder, item.newPath, disks.new_folder));
      if (Status s = insert_transaction_directory(db, transaction_id, path_text(folder)); !s.ok()) {
        return error("无法记录新建目录：" + s.message());
      }
      note_step(hooks, "folder row");
      RETURN_IF_ERROR(make_folder(root, folder, "无法创建建议目录："));
      created.push_back(folder);
      note_step(hooks, "folder");
    }
  }
  RETURN_IF_ERROR(check_move(root.path, item.oldPath, item.newPath));
  if (hooks.before_move) hooks.before_move(item.oldPath, item.newPath);
  RETURN_IF_ERROR(check_move_disks(root, item.oldPath, disks.old_folder, item.newPath, disks.new_folder));
  const ItemRecord record{db, transaction_id, item_no, activity_kind::kOrganize};
  RETURN_IF_ERROR(move_file(root, item.oldPath, item.newPath, step_note(hooks), sha256, nullptr, &record));
  applied.push_back({item_no, item, sha256, access, disks});
  note_step(hooks, "move");
  if (Status s = mark_item_applied(db, transaction_id, item_no); !s.ok()) return error("无法记录文件操作：" + s.message());
  note_step(hooks, "applied");
  RETURN_IF_ERROR(update_file_index(db, item.fileId, item.newPath, file_status::kOrganized));
  note_step(hooks, "index");
  return ok_status();
}

// Finish: the transaction marked applied, the preview and the activity entry; only the status
// update changes the answer.
TransactionResult finish(Database& db, std::string_view workspace_id, std::string_view preview_id,
                         const std::string& transaction_id, std::size_t changed, const std::vector<PreviewItem>& items) {
  const bool recorded = set_transaction_status(db, transaction_id, transaction_status::kApplied).ok();
  (void)delete_preview(db, preview_id);
  const std::string n = decimal(changed);
  (void)insert_activity(db, std::string(workspace_id), activity_kind::kOrganize, "应用整理：" + n + " 个文件。");
  TransactionResult result;
  result.id = transaction_id;
  result.status = recorded ? transaction_status::kApplied : transaction_status::kInterrupted;
  result.applied = changed;
  result.undone = 0;
  result.items = items;
  result.message = recorded ? "整理完成，已更改 " + n + " 个文件。"
                            : "已更改 " + n + " 个文件，但数据库未能完成状态记录。请检查文件并使用撤销功能。";
  return result;
}

}  // namespace

Result<TransactionResult> run_execute_job(const SharedAppState& state, std::string_view workspace_id,
                                          std::string_view preview_id) {
  return run_file_job(state, workspace_id, [&](Database& db) { return execute_preview(db, workspace_id, preview_id, {}); });
}

Result<TransactionResult> execute_preview(Database& db, std::string_view workspace_id, std::string_view preview_id,
                                          const TransactionHooks& hooks) {
  // The per-item statements are compiled once for the run.
  KeptStatements kept(db);
  // Load: the stored preview and the workspace.
  ASSIGN_OR_RETURN(StoredPreview stored, load_stored_preview(db, workspace_id, preview_id));
  const std::vector<PreviewItem>& items = stored.publicPreview.items;
  ASSIGN_OR_RETURN(Workspace workspace, get_workspace(db, workspace_id));
  ASSIGN_OR_RETURN(std::string root_path, check_workspace_folder(workspace));
  ASSIGN_OR_RETURN(WorkspaceRoot root, open_workspace_root(root_path));

  // Re-check: every item against the index, its analysis and the disk; nothing written yet.
  std::map<std::string, const SourceSnapshot*> snapshots;
  for (const SourceSnapshot& snap : stored.snapshots) snapshots.emplace(snap.fileId, &snap);
  for (const PreviewItem& item : items) RETURN_IF_ERROR(recheck_item(db, root.path, item, snapshots));

  // Journal: the transaction and its items, before anything moves.
  const std::vector<const PreviewItem*> changed = collect_changed_items(items);
  if (changed.empty()) return error("没有需要执行的文件更改。");
  const std::string transaction_id = new_id();
  bool transaction_written = false;
  std::vector<std::optional<FileAccess>> accesses;
  std::vector<ItemDisks> disks;
  if (Status s = write_journal(db, root, transaction_id, workspace_id, changed, snapshots, hooks, transaction_written,
                               accesses, disks);
      !s.ok()) {
    // Nothing has moved: a row left "executing" would hide the real last transaction from undo.
    if (transaction_written) (void)set_transaction_status(db, transaction_id, transaction_status::kRolledBack);
    return std::move(s).take_error();
  }

  // The run holds the store: sources whose settling time is over meanwhile settle between files.
  SettlingBetweenFiles settling;
  // Apply, rolling back at the first failure.
  std::vector<AppliedItem> applied;
  std::vector<std::string> created;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const PreviewItem& item = *changed[i];
    Status s = apply_item(db, root, transaction_id, static_cast<std::int64_t>(i), item,
                          snapshots.at(item.fileId)->sha256, accesses[i], disks[i], applied, created, hooks);
    if (!s.ok()) return error(rollback_transaction(db, root, transaction_id, applied, created, s.message(), hooks));
    settling.look(db, root, workspace_id);
  }

  return finish(db, workspace_id, preview_id, transaction_id, changed.size(), items);
}

std::string rollback_transaction(Database& db, const WorkspaceRoot& root, std::string_view transaction_id,
                                 const std::vector<AppliedItem>& applied, const std::vector<std::string>& created_folders,
                                 std::string_view reason, const TransactionHooks& hooks) {
  bool complete = true;
  for (auto entry = applied.rbegin(); entry != applied.rend(); ++entry) {
    const PreviewItem& item = entry->item;
    const Status reversed = [&]() -> Status {
      RETURN_IF_ERROR(check_move_back(root.path, item.newPath, item.oldPath));
      if (hooks.before_move) hooks.before_move(item.newPath, item.oldPath);
      // A disk gone since: the item stays "applied", for the undo once it is back.
      RETURN_IF_ERROR(
          check_move_disks(root, item.newPath, entry->disks.new_folder, item.oldPath, entry->disks.old_folder));
      const ItemRecord record{db, transaction_id, entry->item_no, activity_kind::kOrganize};
      RETURN_IF_ERROR(move_file(root, item.newPath, item.oldPath, step_note(hooks), entry->sha256,
                                entry->access ? &*entry->access : nullptr, &record));
      note_step(hooks, "move back");
      RETURN_IF_ERROR(update_file_index(db, item.fileId, item.oldPath, file_status::kSuggested));
      RETURN_IF_ERROR(restore_item_analysis(db, transaction_id, entry->item_no, item.fileId));
      note_step(hooks, "index back");
      RETURN_IF_ERROR(mark_item_rolled_back(db, transaction_id, entry->item_no));
      note_step(hooks, "rolled back");
      return ok_status();
    }();
    if (!reversed.ok()) complete = false;
  }
  // What the failed step (or a reversal) left of its own goes by the journal's records, before the
  // folders it may stand in; a source that could be given no name back stays for the undo.
  if (Result<std::vector<TransactionItemRow>> items = load_transaction_items(db, transaction_id); items.ok()) {
    Result<CutOffSteps> left = take_back_cut_off_steps(db, root, transaction_id, *items);
    if (!left.ok() || !left->unresolved.empty()) complete = false;
  } else {
    complete = false;
  }
  if (complete) (void)delete_transaction_entries(db, transaction_id);
  for (auto folder = created_folders.rbegin(); folder != created_folders.rend(); ++folder) {
    remove_empty_folder(root, *folder);
  }
  (void)set_transaction_status(db, transaction_id, complete ? transaction_status::kRolledBack : transaction_status::kInterrupted);
  return (complete ? "整理失败，已恢复先前更改。原因：" : "整理未完成，部分文件无法自动回滚。请使用撤销处理。原因：") +
         std::string(reason);
}

}  // namespace quorvane
