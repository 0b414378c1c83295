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
#include "platform/settle_step.h"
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

// How the move pass takes an item back.
enum class TakeBack {
  kInPlace,            // its file stands in its old folder already: only the index and the item
  kMove,               // moved from its new path to its old one
  kRemoveSecondName,   // its new path's copy or second name, one the program made, removed
  kSourceBack,         // its source, set aside by the move and not settled yet, given its name back,
                       // and the move's copy at the new path removed
};

struct ToUndo {
  const TransactionItemRow* item;
  TakeBack how;
  // Its moves recorded entries of their own, so a scan may have indexed one as a file.
  bool recorded;
  // For kInPlace: where its file stands (its old path, or a free name beside it).
  std::string at;
  // For kSourceBack: the record of the source left to settle.
  std::optional<TransactionEntryRow> aside;
};

// One undo: the store, the workspace's folder opened beneath its canonical root, and the
// transaction it takes back.
struct UndoRun {
  Database& db;
  std::string_view workspace_id;
  const TransactionHooks& hooks;
  WorkspaceRoot root;
  std::string transaction_id;
  std::vector<TransactionItemRow> items;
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

std::string missing(const TransactionItemRow& item) { return "撤销暂停：整理后的文件缺失：" + item.new_path; }

// True when `path` holds a regular file, followed by no link.
bool regular_file_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file is back at its old path already, and no file of the recorded content is at the new one:
// finished now, whatever a later item's check then finds. Its index row follows the disk, and it
// counts among no file undone. Another file, a folder or a link that came to the new path meanwhile
// must not keep the undo from finishing.
Status finish_already_back(const UndoRun& run, const std::vector<TransactionEntryRow>& entries,
                           const TransactionItemRow& item, bool recorded) {
  // The program's own copy at the old path, from a move back cut off in its last step, and a
  // file at the new path: that one is the document's newest version, not the copy.
  if (made_by_us(run.root, entries, item, item.old_path) && regular_file_at(item.new_path)) {
    return error(occupied(item));
  }
  RETURN_IF_ERROR(check_index_takes(run.db, item.file_id, item.old_path, item.old_path));
  if (recorded) RETURN_IF_ERROR(forget_scanned_copies(run.db, run.workspace_id, item));
  RETURN_IF_ERROR(update_index_after_undo(run.db, run.transaction_id, item));
  return mark_item_undone(run.db, run.transaction_id, item.item_no);
}

// The recorded content at both paths: planned only where the journal shows that one of them is a
// copy or a second name the program made (a step cut off); two of the user's files with equal
// bytes both stay. Never when both paths are the one entry itself.
Status plan_second_name(const UndoRun& run, const std::vector<TransactionEntryRow>& entries,
                        const TransactionItemRow& item, bool recorded, std::vector<ToUndo>& plan) {
  if (!made_by_us(run.root, entries, item, item.new_path) && !made_by_us(run.root, entries, item, item.old_path)) {
    return error(occupied(item));
  }
  if (one_entry(item.old_path, item.new_path)) return error(occupied(item));
  if (!check_source_file(run.root.path, item.new_path).ok()) return error(missing(item));
  RETURN_IF_ERROR(check_index_takes(run.db, item.file_id, item.old_path, item.old_path));
  plan.push_back({&item, TakeBack::kRemoveSecondName, recorded, {}, std::nullopt});
  return ok_status();
}

// A move back needs a free old path and the new path's file unchanged since the organise.
Status plan_move(const UndoRun& run, const TransactionItemRow& item, bool recorded, std::vector<ToUndo>& plan) {
  if (path_occupied(item.old_path)) return error(occupied(item));
  if (!check_source_file(run.root.path, item.new_path).ok()) return error(missing(item));
  ASSIGN_OR_RETURN(std::string hash, sha256_file(item.new_path));
  if (hash != item.sha256) return error("撤销暂停：文件内容已被修改：" + item.new_path);
  RETURN_IF_ERROR(check_index_takes(run.db, item.file_id, item.old_path, item.new_path));
  plan.push_back({&item, TakeBack::kMove, recorded, {}, std::nullopt});
  return ok_status();
}

// The record of the item's source that its move set aside in the old folder and left to settle.
const TransactionEntryRow* settling_source_of(const std::vector<TransactionEntryRow>& entries,
                                              const TransactionItemRow& item) {
  for (const TransactionEntryRow& entry : entries) {
    if (entry.item_no == item.item_no && entry.kind == entry_kind_text(EntryKind::kSettling) &&
        same_path(entry.folder, parent_path(item.old_path)) && entry.set_aside_from &&
        *entry.set_aside_from == last_component(item.old_path)) {
      return &entry;
    }
  }
  return nullptr;
}

// The plan for one item, from the disk and the journal: taken back in place, moved, its second
// copy removed, or the reason to pause. Only an item already back is finished here; nothing else
// changes before the move pass.
Status plan_item(const UndoRun& run, const CutOffSteps& cut, const std::vector<TransactionEntryRow>& entries,
                 const TransactionItemRow& item, std::vector<ToUndo>& plan) {
  RETURN_IF_ERROR(check_restored_path(run.root.path, item.old_path));
  RETURN_IF_ERROR(check_old_disk_present(run.root, item));
  const bool recorded = cut.recorded.count(item.item_no) != 0;
  // Its execution's move was cut off and has been taken back: the file is in its old folder, with
  // whatever a program saved into it meanwhile.
  if (const auto back = cut.back_at.find(item.item_no); back != cut.back_at.end()) {
    RETURN_IF_ERROR(check_index_takes(run.db, item.file_id, back->second, back->second));
    plan.push_back({&item, TakeBack::kInPlace, true, back->second, std::nullopt});
    return ok_status();
  }
  // Its move's source still waits to settle beside the old path: it is the file itself, and gets
  // its name back instead of a second copy across disks.
  if (const TransactionEntryRow* aside = settling_source_of(entries, item);
      aside != nullptr && !path_occupied(item.old_path) && holding(item.new_path, item.sha256) == Holding::kRecorded) {
    RETURN_IF_ERROR(check_index_takes(run.db, item.file_id, item.old_path, item.new_path));
    plan.push_back({&item, TakeBack::kSourceBack, recorded, {}, *aside});
    return ok_status();
  }
  // A file at the new path that cannot be read pauses the undo: the old path counts as taken.
  if (holding(item.old_path, item.sha256) == Holding::kRecorded) {
    const Holding at_new = holding(item.new_path, item.sha256);
    if (at_new == Holding::kOther) return finish_already_back(run, entries, item, recorded);
    if (at_new == Holding::kRecorded) return plan_second_name(run, entries, item, recorded, plan);
  }
  return plan_move(run, item, recorded, plan);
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

// The undo's run, once the journal's paths are known to lie in the workspace's folder of now.
Result<UndoRun> open_undo(Database& db, std::string_view workspace_id, const TransactionHooks& hooks) {
  ASSIGN_OR_RETURN(Workspace workspace, get_workspace(db, workspace_id));
  ASSIGN_OR_RETURN(std::string root_path, check_workspace_folder(workspace));
  ASSIGN_OR_RETURN(WorkspaceRoot root, open_workspace_root(root_path));
  ASSIGN_OR_RETURN(std::string transaction_id, newest_undoable(db, workspace_id));
  ASSIGN_OR_RETURN(std::vector<TransactionItemRow> items, load_transaction_items(db, transaction_id));
  RETURN_IF_ERROR(check_same_folder(workspace, root.path, items));
  return UndoRun{db, workspace_id, hooks, std::move(root), std::move(transaction_id), std::move(items)};
}

// The sweep, before the plan: what a crash cut off in the middle of a move is taken back by the
// journal's records alone, so the plan sees the files where the user last had them. What moves of
// earlier transactions left goes too, once its disk is there, and the sources whose settling time
// is over, or that an earlier run left, are settled. An entry of ours that stays (its disk out, or
// out of reach) is waited for: nothing changes.
Result<CutOffSteps> sweep_first(const UndoRun& run) {
  sweep_leftover_entries(run.db, run.root, run.workspace_id, run.transaction_id);
  SettleScope due;
  due.due_only = true;
  (void)settle_sources(run.db, run.root, run.workspace_id, due);
  ASSIGN_OR_RETURN(CutOffSteps cut, take_back_cut_off_steps(run.db, run.root, run.transaction_id, run.items));
  if (!cut.unresolved.empty()) return error("撤销暂停：" + cut.unresolved);
  return cut;
}

// The plan: every item checked before the first move back, so that one that cannot be taken back
// pauses the undo with nothing moved.
Result<std::vector<ToUndo>> plan_undo(const UndoRun& run, const CutOffSteps& cut) {
  ASSIGN_OR_RETURN(std::vector<TransactionEntryRow> entries, load_transaction_entries(run.db, run.transaction_id));
  std::vector<ToUndo> plan;
  for (const TransactionItemRow& item : run.items) {
    if (unfinished(item)) RETURN_IF_ERROR(plan_item(run, cut, entries, item, plan));
  }
  return plan;
}

// A failure once files have moved leaves the transaction open for the next undo to go on with.
Error interrupted(const UndoRun& run, const std::string& message) {
  (void)set_transaction_status(run.db, run.transaction_id, transaction_status::kInterrupted);
  return error(message);
}

Error cut_off(const UndoRun& run, std::uint64_t undone, const std::string& why) {
  return interrupted(run, "撤销中断，已恢复 " + decimal(undone) + " 个文件，可再次尝试。原因：" + why);
}

// The copy or second name of ours at the new path goes only while the old path still holds the file.
Status remove_second_name(const UndoRun& run, const TransactionItemRow& item, const ItemRecord& record,
                          std::uint64_t undone) {
  Result<bool> removed = remove_duplicate(run.root, item.new_path, item.old_path, item.sha256, &record);
  if (!removed.ok()) return cut_off(run, undone, removed.message());
  if (!*removed) return interrupted(run, occupied(item));
  return ok_status();
}

// Moves the file back into its old folder, made again where it is gone; the folders made go again
// when the move fails.
Status move_back(const UndoRun& run, const TransactionItemRow& item, const ItemRecord& record, std::uint64_t undone) {
  if (Status s = check_old_disk_present(run.root, item); !s.ok()) return interrupted(run, s.message());
  Result<std::vector<std::string>> made = ensure_original_dir(run.root, item.old_path);
  if (!made.ok()) return interrupted(run, "撤销暂停：" + made.message());
  if (run.hooks.before_move) run.hooks.before_move(item.new_path, item.old_path);
  // The folders just made went with the disk: their paths now lie on the disk beneath.
  if (Status s = check_old_disk_present(run.root, item); !s.ok()) return interrupted(run, s.message());
  const std::optional<FileAccess> access = parse_file_access(item.source_access);
  Status moved = move_file(run.root, item.new_path, item.old_path, step_note(run.hooks), item.sha256,
                           access ? &*access : nullptr, &record);
  if (moved.ok()) return moved;
  remove_folders_made(run.root, *made);
  return cut_off(run, undone, moved.message());
}

timespec timespec_of_ns(std::int64_t ns) {
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The new path's file recorded as the move's copy before the source takes its name back: should
// the undo be cut off in between, the next one finds two of it and knows which one is the program's.
Status record_copy_at_new_path(const UndoRun& run, const TransactionItemRow& item) {
  struct stat st {};
  if (::lstat(item.new_path.c_str(), &st) != 0) return error(missing(item));
  TransactionEntryRow copy;
  copy.item_no = item.item_no;
  copy.folder = parent_path(item.new_path);
  copy.name = std::string(last_component(item.new_path));
  copy.kind = entry_kind_text(EntryKind::kCopy);
  copy.device = static_cast<std::int64_t>(st.st_dev);
  copy.inode = static_cast<std::int64_t>(st.st_ino);
  copy.size = static_cast<std::int64_t>(st.st_size);
  return insert_transaction_entry(run.db, run.transaction_id, copy);
}

// The source set aside gets its name back and the copy at the new path goes; no byte is copied, so
// a full disk does not stop it. A source a save reached since is a late save, settled as such, and
// the file moves back as any other.
Status give_source_back(const UndoRun& run, const ToUndo& planned, const ItemRecord& record, std::uint64_t undone) {
  const TransactionItemRow& item = *planned.item;
  const TransactionEntryRow& aside = *planned.aside;
  ReachedFolder at = reach_recorded_folder(run.root, aside, &item);
  if (!at.why_not.empty()) return interrupted(run, "撤销暂停：" + at.why_not);
  if (Status s = record_copy_at_new_path(run, item); !s.ok()) return cut_off(run, undone, s.message());
  const std::string copy_folder = parent_path(item.new_path);
  const std::string copy_name(last_component(item.new_path));
  const JournalLedger here(record, aside.folder, aside.folder);
  SettleTerms terms;
  terms.entry = own_entry_of(aside, at.by_name);
  if (aside.mtime_ns && aside.ctime_ns && aside.size) {
    terms.was = {true, *aside.size, timespec_of_ns(*aside.mtime_ns), timespec_of_ns(*aside.ctime_ns)};
  }
  terms.content_sha256 = item.sha256;
  terms.ledger = &here.ledger();
  const int code = at.gone ? ENOENT : give_unchanged_back(at.dir.get(), aside.name, *aside.set_aside_from, terms);
  if (code != 0) {
    (void)delete_transaction_entry(run.db, run.transaction_id, copy_folder, copy_name, "copy");
    if (code == EEXIST) return interrupted(run, occupied(item));
    return move_back(run, item, record, undone);
  }
  (void)delete_transaction_entry(run.db, run.transaction_id, aside.folder, aside.name, "settling");
  return remove_second_name(run, item, record, undone);
}

// The item's step on the disk, recorded in the journal under the undo's activity.
Status take_back_on_disk(const UndoRun& run, const ToUndo& planned, std::uint64_t undone) {
  if (planned.how == TakeBack::kInPlace) return ok_status();
  const ItemRecord record{run.db, run.transaction_id, planned.item->item_no, activity_kind::kUndo};
  switch (planned.how) {
    case TakeBack::kMove:
      RETURN_IF_ERROR(move_back(run, *planned.item, record, undone));
      break;
    case TakeBack::kSourceBack:
      RETURN_IF_ERROR(give_source_back(run, planned, record, undone));
      break;
    default:
      RETURN_IF_ERROR(remove_second_name(run, *planned.item, record, undone));
  }
  note_step(run.hooks, "move back");
  return ok_status();
}

// Then the store follows the disk: what a scan made of a cut-off move forgotten, the index back.
Status take_back_in_store(const UndoRun& run, const ToUndo& planned) {
  const TransactionItemRow& item = *planned.item;
  const bool moved = planned.how != TakeBack::kInPlace;
  if (planned.recorded) RETURN_IF_ERROR(forget_scanned_copies(run.db, run.workspace_id, item));
  RETURN_IF_ERROR(index_back(run.db, run.transaction_id, item, planned.at));
  if (moved) note_step(run.hooks, "index back");
  RETURN_IF_ERROR(mark_item_undone(run.db, run.transaction_id, item.item_no));
  note_step(run.hooks, moved ? "undone" : "undone in place");
  return ok_status();
}

// The act: the move pass, in the plan's order, each item on the disk first and then in the store;
// answers the items taken back, where their files stand now.
Result<std::vector<PreviewItem>> move_pass(const UndoRun& run, const std::vector<ToUndo>& plan) {
  RETURN_IF_ERROR(set_transaction_status(run.db, run.transaction_id, transaction_status::kUndoing));
  note_step(run.hooks, "undoing");
  std::vector<PreviewItem> undone;
  // The run holds the store: sources whose settling time is over meanwhile settle between files.
  SettlingBetweenFiles settling;
  for (const ToUndo& planned : plan) {
    settling.look(run.db, run.root, run.workspace_id);
    RETURN_IF_ERROR(take_back_on_disk(run, planned, undone.size()));
    RETURN_IF_ERROR(take_back_in_store(run, planned));
    const TransactionItemRow& item = *planned.item;
    const std::string& now = planned.at.empty() ? item.old_path : planned.at;
    undone.push_back({item.file_id, item.new_path, now, preview_kind::kUndo, std::nullopt});
  }
  return undone;
}

// The finish: whatever of its own a move of this run left is swept by its record, then the records
// and the transaction's empty folders go. One that cannot be taken back keeps the transaction open,
// for the next undo to try again. Answers where sources went beside their taken names.
Result<std::vector<std::string>> finish_undo(const UndoRun& run, std::uint64_t undone) {
  ASSIGN_OR_RETURN(CutOffSteps left, take_back_cut_off_steps(run.db, run.root, run.transaction_id, run.items));
  if (!left.unresolved.empty()) return cut_off(run, undone, left.unresolved);
  (void)delete_transaction_entries(run.db, run.transaction_id);
  ASSIGN_OR_RETURN(std::vector<std::string> folders, load_transaction_directories(run.db, run.transaction_id));
  for (const std::string& folder : folders) remove_empty_folder(run.root, folder);
  RETURN_IF_ERROR(set_transaction_status(run.db, run.transaction_id, transaction_status::kUndone));
  note_step(run.hooks, "finished");
  // The undo is complete and recorded: a failed log entry must not make a retry undo the
  // transaction before this one.
  (void)insert_activity(run.db, std::string(run.workspace_id), activity_kind::kUndo,
                        "撤销整理：" + decimal(undone) + " 个文件。");
  return std::move(left.moved_aside);
}

// A document whose name another file took meanwhile is where the answer says.
TransactionResult undo_answer(const UndoRun& run, std::vector<PreviewItem> undone,
                              const std::vector<std::string>& moved_aside) {
  TransactionResult result;
  result.id = run.transaction_id;
  result.status = transaction_status::kUndone;
  result.applied = 0;
  result.undone = undone.size();
  result.items = std::move(undone);
  result.message = "已撤销 " + decimal(result.undone) + " 个文件操作。";
  for (const std::string& path : moved_aside) result.message += "原文件名已被另一个文件占用，文件现位于：" + path + "。";
  return result;
}

}  // namespace

Result<TransactionResult> run_undo_job(const SharedAppState& state, std::string_view workspace_id) {
  return run_file_job(state, workspace_id, [&](Database& db) { return undo_transaction(db, workspace_id, {}); });
}

Result<TransactionResult> undo_transaction(Database& db, std::string_view workspace_id, const TransactionHooks& hooks) {
  // The per-item statements are compiled once for the run.
  KeptStatements kept(db);
  ASSIGN_OR_RETURN(UndoRun run, open_undo(db, workspace_id, hooks));
  ASSIGN_OR_RETURN(CutOffSteps cut, sweep_first(run));
  ASSIGN_OR_RETURN(std::vector<ToUndo> plan, plan_undo(run, cut));
  ASSIGN_OR_RETURN(std::vector<PreviewItem> undone, move_pass(run, plan));
  ASSIGN_OR_RETURN(std::vector<std::string> left_aside, finish_undo(run, undone.size()));
  for (std::string& path : left_aside) cut.moved_aside.push_back(std::move(path));
  return undo_answer(run, std::move(undone), cut.moved_aside);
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
