#include "transactions/undo.h"

#include <sys/stat.h>

#include <optional>
#include <set>

#include "database/ids.h"
#include "database/journal.h"
#include "database/queries.h"
#include "parsers/hash.h"
#include "records/records.h"
#include "records/text.h"
#include "transactions/disk_presence.h"
#include "transactions/index_upkeep.h"
#include "transactions/own_entries.h"
#include "transactions/path_checks.h"
#include "transactions/settling.h"

namespace quorvane {

namespace {

Result<std::string> newest_undoable(Database& db, std::string_view workspace_id) {
  ASSIGN_OR_RETURN(std::optional<std::string> id, newest_undoable_transaction(db, workspace_id));
  if (!id) return error("没有可撤销的整理记录。");
  return std::move(*id);
}

// What is at `path`, as far as the recorded content goes: nothing, or anything but a regular
// file with that content, is kOther.
enum class Holding { kOther, kRecorded, kUnknown };

Holding holding(const std::string& path, const std::string& sha256) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Holding::kOther;
  Result<std::string> hash = sha256_file(path);
  if (!hash.ok()) return Holding::kUnknown;
  return *hash == sha256 ? Holding::kRecorded : Holding::kOther;
}

// How the move phase takes an item back.
enum class TakeBack {
  kInPlace,            // its file stands in its old folder already: only the index and the item
  kMove,               // moved from its new path to its old one
  kRemoveSecondName,   // its new path's copy or second name, one the program made, removed
};

struct ToUndo {
  const TransactionItemRow* item;
  TakeBack how;
  // Counted among the files undone: moved back now, or by a cut-off step taken back.
  bool counted;
  // Its moves recorded entries of their own, so a scan may have indexed one as a file.
  bool recorded;
  // For kInPlace: where its file stands (its old path, or a free name beside it).
  std::string at;
};

// True when `a` and `b` are one entry reached by two spellings (a folder mounted twice, a disk that
// folds case) rather than two names of one file: removing either would remove both.
bool one_entry(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino && sa.st_nlink < 2;
}

// Forgets the rows a scan made of the item's file at its old or new path while its move was cut
// off: another row with its content that no open transaction refers to. Marked missing instead,
// they would stand for a file the user never had.
Status forget_scanned_copies(Database& db, std::string_view workspace_id, const TransactionItemRow& item) {
  for (const std::string* path : {&item.old_path, &item.new_path}) {
    ASSIGN_OR_RETURN(std::optional<IndexedFile> other, find_indexed_file(db, workspace_id, path_text(*path)));
    if (!other || other->id == item.file_id || other->sha256 != item.sha256) continue;
    ASSIGN_OR_RETURN(std::int64_t open, count_open_items_of_file(db, other->id));
    if (open == 0) RETURN_IF_ERROR(delete_file_row(db, other->id));
  }
  return ok_status();
}

std::string occupied(const TransactionItemRow& item) { return "撤销暂停：原路径已被占用：" + item.old_path; }

// An item whose file is back at its old path already is finished in the check pass, whatever a
// later item's check then finds: its index row follows the disk, and it counts among no file undone.
Status finish_already_back(Database& db, std::string_view transaction_id, std::string_view workspace_id,
                           const TransactionItemRow& item, bool recorded) {
  if (recorded) RETURN_IF_ERROR(forget_scanned_copies(db, workspace_id, item));
  RETURN_IF_ERROR(update_index_after_undo(db, transaction_id, item));
  return mark_item_undone(db, transaction_id, item.item_no);
}

// True when `path` holds a regular file, followed by no link.
bool regular_file_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The plan for one item, from the disk and the journal: taken back in place, moved, its second
// copy removed, or the reason to pause. Only an item already back is finished here; nothing else
// changes before the move pass.
Status plan_item(Database& db, const WorkspaceRoot& root, std::string_view transaction_id, std::string_view workspace_id,
                 const TransactionItemRow& item, const CutOffSteps& cut,
                 const std::vector<TransactionEntryRow>& entries, std::vector<ToUndo>& to_undo) {
  RETURN_IF_ERROR(check_restored_path(root.path, item.old_path));
  RETURN_IF_ERROR(check_old_disk_present(root, item));
  const bool recorded = cut.recorded.count(item.item_no) != 0;
  // Its execution's move was cut off and has been taken back: the file is in its old folder, with
  // whatever a program saved into it meanwhile.
  if (const auto back = cut.back_at.find(item.item_no); back != cut.back_at.end()) {
    RETURN_IF_ERROR(check_index_takes(db, item.file_id, back->second, back->second));
    to_undo.push_back({&item, TakeBack::kInPlace, true, true, back->second});
    return ok_status();
  }
  if (holding(item.old_path, item.sha256) == Holding::kRecorded) {
    const Holding at_new = holding(item.new_path, item.sha256);
    // Back at its old path already. Another file, a folder or a link that came to the new path
    // meanwhile must not keep the undo from finishing; a file there that cannot be read pauses it.
    if (at_new == Holding::kOther) {
      // The program's own copy at the old path, from a move back cut off in its last step, and a
      // file at the new path: that one is the document's newest version, not the copy.
      if (made_by_us(root, entries, item, item.old_path) && regular_file_at(item.new_path)) return error(occupied(item));
      RETURN_IF_ERROR(check_index_takes(db, item.file_id, item.old_path, item.old_path));
      return finish_already_back(db, transaction_id, workspace_id, item, recorded);
    }
    // The recorded content at both paths: finished only where the journal shows that one of them
    // is a copy or a second name the program made (a step cut off); two of the user's files with
    // equal bytes both stay. Never when both paths are the one entry itself.
    if (at_new == Holding::kRecorded) {
      if (!made_by_us(root, entries, item, item.new_path) && !made_by_us(root, entries, item, item.old_path)) {
        return error(occupied(item));
      }
      if (one_entry(item.old_path, item.new_path)) return error(occupied(item));
      if (!check_source_file(root.path, item.new_path).ok()) {
        return error("撤销暂停：整理后的文件缺失：" + item.new_path);
      }
      RETURN_IF_ERROR(check_index_takes(db, item.file_id, item.old_path, item.old_path));
      to_undo.push_back({&item, TakeBack::kRemoveSecondName, true, recorded, {}});
      return ok_status();
    }
  }
  if (path_occupied(item.old_path)) return error(occupied(item));
  if (!check_source_file(root.path, item.new_path).ok()) return error("撤销暂停：整理后的文件缺失：" + item.new_path);
  ASSIGN_OR_RETURN(std::string hash, sha256_file(item.new_path));
  if (hash != item.sha256) return error("撤销暂停：文件内容已被修改：" + item.new_path);
  RETURN_IF_ERROR(check_index_takes(db, item.file_id, item.old_path, item.new_path));
  to_undo.push_back({&item, TakeBack::kMove, true, recorded, {}});
  return ok_status();
}

// The index once the item's file stands at `at`: its old path, or a free name beside it.
Status index_back(Database& db, std::string_view transaction_id, const TransactionItemRow& item,
                  const std::string& at) {
  if (at.empty() || same_path(at, item.old_path)) return update_index_after_undo(db, transaction_id, item);
  TransactionItemRow beside = item;
  beside.old_path = at;
  return update_index_after_undo(db, transaction_id, beside);
}

// The journal's paths were made beneath the canonical root of the folder the transaction ran in:
// outside the folder that the workspace's path resolves to now, that folder was moved away or
// another (or a link) was put at its name.
Status check_same_folder(const Workspace& workspace, const std::string& root,
                         const std::vector<TransactionItemRow>& items) {
  for (const TransactionItemRow& item : items) {
    if (!path_inside(root, item.old_path) || !path_inside(root, item.new_path)) {
      return error("撤销暂停：工作区文件夹已被移动或替换：" + workspace.rootPath.value_or(root));
    }
  }
  return ok_status();
}

bool unfinished(const TransactionItemRow& item) {
  return item.status != item_status::kUndone && item.status != item_status::kRolledBack;
}

void remove_folders_made(const WorkspaceRoot& root, const std::vector<std::string>& made) {
  for (auto folder = made.rbegin(); folder != made.rend(); ++folder) remove_empty_folder(root, *folder);
}

}  // namespace

Result<TransactionResult> run_undo_job(const SharedAppState& state, std::string_view workspace_id) {
  return run_file_job(state, [&](Database& db) { return undo_transaction(db, workspace_id, {}); });
}

Result<TransactionResult> undo_transaction(Database& db, std::string_view workspace_id, const TransactionHooks& hooks) {
  // The per-item statements are compiled once for the run.
  KeptStatements kept(db);
  ASSIGN_OR_RETURN(Workspace workspace, get_workspace(db, workspace_id));
  ASSIGN_OR_RETURN(std::string root_path, check_workspace_folder(workspace));
  ASSIGN_OR_RETURN(WorkspaceRoot root, open_workspace_root(root_path));
  ASSIGN_OR_RETURN(std::string transaction_id, newest_undoable(db, workspace_id));
  ASSIGN_OR_RETURN(std::vector<TransactionItemRow> items, load_transaction_items(db, transaction_id));

  // Every check before the first move back.
  RETURN_IF_ERROR(check_same_folder(workspace, root.path, items));
  // What a crash cut off in the middle of a move is taken back first, by the journal's records
  // alone; the checks then see the files where the user last had them.
  // What moves of earlier transactions left is swept too, once its disk is there, and the sources
  // whose settling time is over, or that an earlier run left, are settled.
  sweep_leftover_entries(db, root, workspace_id, transaction_id);
  (void)settle_sources(db, root, workspace_id, {true, {}, std::nullopt});
  ASSIGN_OR_RETURN(CutOffSteps cut, take_back_cut_off_steps(db, root, transaction_id, items));
  // An entry of ours that stays (its disk out, or out of reach) is waited for: nothing changes.
  if (!cut.unresolved.empty()) return error("撤销暂停：" + cut.unresolved);
  ASSIGN_OR_RETURN(std::vector<TransactionEntryRow> entries, load_transaction_entries(db, transaction_id));
  std::vector<ToUndo> to_undo;
  for (const TransactionItemRow& item : items) {
    if (!unfinished(item)) continue;
    RETURN_IF_ERROR(plan_item(db, root, transaction_id, workspace_id, item, cut, entries, to_undo));
  }

  RETURN_IF_ERROR(set_transaction_status(db, transaction_id, transaction_status::kUndoing));
  note_step(hooks, "undoing");

  TransactionResult result;
  result.id = transaction_id;
  std::uint64_t n = 0;
  auto interrupted = [&](const std::string& message) {
    (void)set_transaction_status(db, transaction_id, transaction_status::kInterrupted);
    return error(message);
  };
  auto cut_off = [&](const Status& failed) {
    return interrupted("撤销中断，已恢复 " + decimal(n) + " 个文件，可再次尝试。原因：" + failed.message());
  };
  // The run holds the store: sources whose settling time is over meanwhile settle between files.
  SettlingBetweenFiles settling;
  for (const ToUndo& planned : to_undo) {
    settling.look(db, root, workspace_id);
    const TransactionItemRow* item = planned.item;
    const ItemRecord record{db, transaction_id, item->item_no, activity_kind::kUndo};
    if (planned.how == TakeBack::kRemoveSecondName) {
      Result<bool> removed = remove_duplicate(root, item->new_path, item->old_path, item->sha256, &record);
      if (!removed.ok()) return cut_off(Status(std::move(removed).take_error()));
      if (!*removed) return interrupted(occupied(*item));
    } else if (planned.how == TakeBack::kMove) {
      if (Status s = check_old_disk_present(root, *item); !s.ok()) return interrupted(s.message());
      Result<std::vector<std::string>> made = ensure_original_dir(root, item->old_path);
      if (!made.ok()) return interrupted("撤销暂停：" + made.message());
      if (hooks.before_move) hooks.before_move(item->new_path, item->old_path);
      // The folders just made went with the disk: their paths now lie on the disk beneath.
      if (Status s = check_old_disk_present(root, *item); !s.ok()) return interrupted(s.message());
      const std::optional<FileAccess> access = parse_file_access(item->source_access);
      if (Status moved = move_file(root, item->new_path, item->old_path, step_note(hooks), item->sha256,
                                   access ? &*access : nullptr, &record);
          !moved.ok()) {
        remove_folders_made(root, *made);
        return cut_off(moved);
      }
    }
    if (planned.how != TakeBack::kInPlace) note_step(hooks, "move back");
    if (planned.recorded) RETURN_IF_ERROR(forget_scanned_copies(db, workspace_id, *item));
    RETURN_IF_ERROR(index_back(db, transaction_id, *item, planned.at));
    if (planned.how != TakeBack::kInPlace) note_step(hooks, "index back");
    RETURN_IF_ERROR(mark_item_undone(db, transaction_id, item->item_no));
    note_step(hooks, planned.how == TakeBack::kInPlace ? "undone in place" : "undone");
    if (!planned.counted) continue;
    ++n;
    const std::string& now = planned.at.empty() ? item->old_path : planned.at;
    result.items.push_back({item->file_id, item->new_path, now, preview_kind::kUndo, std::nullopt});
  }

  // Whatever of its own a move of this run left is swept by its record; then the records go.
  // One that cannot be taken back keeps the transaction open, for the next undo to try again.
  ASSIGN_OR_RETURN(CutOffSteps left, take_back_cut_off_steps(db, root, transaction_id, items));
  for (std::string& path : left.moved_aside) cut.moved_aside.push_back(std::move(path));
  if (!left.unresolved.empty()) return cut_off(error(left.unresolved));
  (void)delete_transaction_entries(db, transaction_id);
  ASSIGN_OR_RETURN(std::vector<std::string> folders, load_transaction_directories(db, transaction_id));
  for (const std::string& folder : folders) remove_empty_folder(root, folder);
  RETURN_IF_ERROR(set_transaction_status(db, transaction_id, transaction_status::kUndone));
  note_step(hooks, "finished");
  // The undo is complete and recorded: a failed log entry must not make a retry undo the
  // transaction before this one.
  (void)insert_activity(db, std::string(workspace_id), activity_kind::kUndo, "撤销整理：" + decimal(n) + " 个文件。");

  result.status = transaction_status::kUndone;
  result.applied = 0;
  result.undone = n;
  result.message = "已撤销 " + decimal(n) + " 个文件操作。";
  // A document whose name another file took meanwhile is where the answer says.
  for (const std::string& path : cut.moved_aside) result.message += "原文件名已被另一个文件占用，文件现位于：" + path + "。";
  return result;
}

Result<std::vector<std::string>> ensure_original_dir(const WorkspaceRoot& root, const std::string& old_path) {
  RETURN_IF_ERROR(check_restored_path(root.path, old_path));
  const std::string parent = parent_path(old_path);
  if (parent.empty()) return error("目标目录无效。");
  ASSIGN_OR_RETURN(std::vector<std::string> missing, missing_folders(parent));
  std::vector<std::string> made;
  for (const std::string& folder : missing) {
    if (Status s = make_folder(root, folder, "无法恢复原目录："); !s.ok()) {
      remove_folders_made(root, made);
      return std::move(s).take_error();
    }
    made.push_back(folder);
  }
  if (Status s = check_restored_path(root.path, old_path); !s.ok()) {
    remove_folders_made(root, made);
    return std::move(s).take_error();
  }
  return made;
}

}  // namespace quorvane
