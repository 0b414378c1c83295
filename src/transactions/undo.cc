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
#include "transactions/path_checks.h"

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
  kMove,               // moved from its new path to its old one
  kRemoveSecondName,   // its new path's second copy or second name removed
  kCounted,            // already back, by a move back that was cut off after its copy: counted only
};

struct ToUndo {
  const TransactionItemRow* item;
  TakeBack how;
  // Its move was cut off with the source set aside, hidden from a scan, which may have indexed the
  // copy as a file of its own.
  bool cut_off_aside;
};

// The contents of the sources set aside (is_set_aside_name) in the folders of a transaction's
// items, each folder listed once: a move cut off after its copy was named and before its source
// was removed leaves one.
class SetAsideContents {
 public:
  SetAsideContents(const WorkspaceRoot& root, const std::vector<TransactionItemRow>& items) {
    std::set<std::string> folders;
    for (const TransactionItemRow& item : items) {
      folders.insert(parent_path(item.old_path));
      folders.insert(parent_path(item.new_path));
    }
    for (const std::string& folder : folders) {
      UniqueFd opened;
      if (folder.empty() || open_folder_in(root, folder, opened) != 0) continue;
      for (const std::string& name : set_aside_names(opened.get())) {
        Result<std::string> hash = sha256_file(join_path(folder, name));
        if (hash.ok()) found_.insert({folder, *hash});
      }
    }
  }
  // True when the folder of `path` holds a set-aside source with the content `sha256`.
  bool beside(const std::string& path, const std::string& sha256) const {
    return found_.count({parent_path(path), sha256}) != 0;
  }

 private:
  std::set<std::pair<std::string, std::string>> found_;
};

// True when `a` and `b` are one entry reached by two spellings (a folder mounted twice, a disk that
// folds case) rather than two names of one file: removing either would remove both.
bool one_entry(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino && sa.st_nlink < 2;
}

// Forgets the rows a scan made of the item's file at its old or new path while its source was set
// aside: another row with its content that no open transaction refers to. Marked missing instead,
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

// The check pass for one item: finished in place, put on the to-undo list, or the reason to pause.
Status check_item(Database& db, const WorkspaceRoot& root, const std::string& transaction_id,
                  const TransactionItemRow& item, const SetAsideContents& asides, std::vector<ToUndo>& to_undo,
                  const TransactionHooks& hooks) {
  RETURN_IF_ERROR(check_restored_path(root.path, item.old_path));
  RETURN_IF_ERROR(check_old_disk_present(root, item));
  const bool aside_at_new = asides.beside(item.new_path, item.sha256);
  const bool cut_off = aside_at_new || asides.beside(item.old_path, item.sha256);
  if (holding(item.old_path, item.sha256) == Holding::kRecorded) {
    const Holding at_new = holding(item.new_path, item.sha256);
    // Back at its old path already. Another file, a folder or a link that came to the new path
    // meanwhile must not keep the undo from finishing; a file there that cannot be read pauses it.
    if (at_new == Holding::kOther) {
      // A move back cut off after its copy was named still moved the file: it is counted.
      if (aside_at_new) {
        to_undo.push_back({&item, TakeBack::kCounted, true});
        return ok_status();
      }
      RETURN_IF_ERROR(update_index_after_undo(db, transaction_id, item));
      RETURN_IF_ERROR(mark_item_undone(db, transaction_id, item.item_no));
      note_step(hooks, "undone in place");
      return ok_status();
    }
    // The recorded content at both paths: one file under two names (a move by link cut off), or
    // the complete copy an interrupted move between file systems had named. The new name goes;
    // not, though, when both paths are the one entry itself.
    if (at_new == Holding::kRecorded) {
      if (one_entry(item.old_path, item.new_path)) return error(occupied(item));
      if (!check_source_file(root.path, item.new_path).ok()) {
        return error("撤销暂停：整理后的文件缺失：" + item.new_path);
      }
      to_undo.push_back({&item, TakeBack::kRemoveSecondName, cut_off});
      return ok_status();
    }
  }
  if (path_occupied(item.old_path)) return error(occupied(item));
  if (!check_source_file(root.path, item.new_path).ok()) return error("撤销暂停：整理后的文件缺失：" + item.new_path);
  ASSIGN_OR_RETURN(std::string hash, sha256_file(item.new_path));
  if (hash != item.sha256) return error("撤销暂停：文件内容已被修改：" + item.new_path);
  to_undo.push_back({&item, TakeBack::kMove, cut_off});
  return ok_status();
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

// Removes the set-aside source `aside` whose bytes hash to `hash` when that recorded content of an
// item stands at its old or new path too; otherwise it stays, as the only copy.
void remove_spare_aside(const WorkspaceRoot& root, const std::string& aside, const std::string& hash,
                        const std::vector<TransactionItemRow>& items) {
  for (const TransactionItemRow& item : items) {
    if (item.sha256 != hash) continue;
    for (const std::string* kept : {&item.old_path, &item.new_path}) {
      if (holding(*kept, hash) == Holding::kRecorded) {
        (void)remove_duplicate(root, aside, *kept, hash);
        return;
      }
    }
  }
}

bool unfinished(const TransactionItemRow& item) {
  return item.status != item_status::kUndone && item.status != item_status::kRolledBack;
}

// The folders where a copy of this transaction may have been cut off by the end of the process:
// both folders of each item not yet taken back whose move is a copy between file systems. A move
// within one file system makes no temporary file, so nothing is swept where there was none.
std::set<std::string> copy_folders(const WorkspaceRoot& root, const std::vector<TransactionItemRow>& items) {
  std::set<std::string> folders;
  std::set<std::pair<std::string, std::string>> looked_at;
  for (const TransactionItemRow& item : items) {
    const std::string from = parent_path(item.old_path);
    const std::string to = parent_path(item.new_path);
    if (!unfinished(item) || from.empty() || to.empty() || !looked_at.insert({from, to}).second) continue;
    if (!folders_copy_between(root, from, to)) continue;
    folders.insert(from);
    folders.insert(to);
  }
  return folders;
}

// The content of an empty file.
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// True when `path` names an empty regular file, links not followed.
bool empty_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// A rename over a reservation cut off by the end of the process leaves the reservation at the
// name it was for: an item's old or new path, filled with its bytes, or still empty when the end
// came right after its creation; then the item's content stands at its other path, so no byte is
// lost with it. It goes before the checks, which would take it for another file there.
void remove_reservations(const WorkspaceRoot& root, const std::vector<TransactionItemRow>& items) {
  for (const TransactionItemRow& item : items) {
    if (!unfinished(item)) continue;
    for (const auto& [path, other] : {std::pair{&item.old_path, &item.new_path}, std::pair{&item.new_path, &item.old_path}}) {
      UniqueFd opened;
      const std::string name(last_component(*path));
      if (name.empty() || open_folder_in(root, parent_path(*path), opened) != 0) continue;
      const bool left = is_reservation(opened.get(), name) ||
                        (item.sha256 != kEmptySha256 && empty_file(*path) &&
                         holding(*other, item.sha256) == Holding::kRecorded);
      if (left) ::unlinkat(opened.get(), name.c_str(), 0);
    }
  }
}

// A move between file systems cut off by the end of the process leaves its temporary copy (or a
// reservation under a private name) beside its target, or the source set aside under a private
// name beside it: in the folders of its item. A temporary copy never is the only one; a set-aside
// source goes only when an item's recorded content it holds stands at that item's old or new path
// too.
void remove_copy_leftovers(const WorkspaceRoot& root, const std::set<std::string>& folders,
                           const std::vector<TransactionItemRow>& items) {
  for (const std::string& folder : folders) {
    UniqueFd opened;
    if (open_folder_in(root, folder, opened) != 0) continue;
    remove_move_leftovers(opened.get());
    for (const std::string& name : set_aside_names(opened.get())) {
      if (is_reservation(opened.get(), name)) {
        ::unlinkat(opened.get(), name.c_str(), 0);
        continue;
      }
      const std::string aside = join_path(folder, name);
      Result<std::string> hash = sha256_file(aside);
      if (!hash.ok()) continue;
      remove_spare_aside(root, aside, *hash, items);
    }
  }
}

void remove_folders_made(const WorkspaceRoot& root, const std::vector<std::string>& made) {
  for (auto folder = made.rbegin(); folder != made.rend(); ++folder) remove_empty_folder(root, *folder);
}

}  // namespace

Result<TransactionResult> run_undo_job(const SharedAppState& state, std::string_view workspace_id) {
  return run_file_job(state, [&](Database& db) { return undo_transaction(db, workspace_id); });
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
  // Taken before any move: the moves below finish the items.
  const std::set<std::string> swept = copy_folders(root, items);
  remove_reservations(root, items);
  const SetAsideContents asides(root, items);
  std::vector<ToUndo> to_undo;
  for (const TransactionItemRow& item : items) {
    if (!unfinished(item)) continue;
    RETURN_IF_ERROR(check_item(db, root, transaction_id, item, asides, to_undo, hooks));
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
  for (const auto& [item, how, cut_off_aside] : to_undo) {
    if (how == TakeBack::kRemoveSecondName) {
      Result<bool> removed = remove_duplicate(root, item->new_path, item->old_path, item->sha256);
      if (!removed.ok()) return cut_off(Status(std::move(removed).take_error()));
      if (!*removed) return interrupted(occupied(*item));
    } else if (how == TakeBack::kMove) {
      if (Status s = check_old_disk_present(root, *item); !s.ok()) return interrupted(s.message());
      Result<std::vector<std::string>> made = ensure_original_dir(root, item->old_path);
      if (!made.ok()) return interrupted("撤销暂停：" + made.message());
      if (hooks.before_move) hooks.before_move(item->new_path, item->old_path);
      // The folders just made went with the disk: their paths now lie on the disk beneath.
      if (Status s = check_old_disk_present(root, *item); !s.ok()) return interrupted(s.message());
      const std::optional<FileAccess> access = parse_file_access(item->source_access);
      if (Status moved = move_file(root, item->new_path, item->old_path, step_note(hooks), item->sha256,
                                   access ? &*access : nullptr);
          !moved.ok()) {
        remove_folders_made(root, *made);
        return cut_off(moved);
      }
    }
    note_step(hooks, "move back");
    if (cut_off_aside) RETURN_IF_ERROR(forget_scanned_copies(db, workspace_id, *item));
    RETURN_IF_ERROR(update_index_after_undo(db, transaction_id, *item));
    note_step(hooks, "index back");
    RETURN_IF_ERROR(mark_item_undone(db, transaction_id, item->item_no));
    note_step(hooks, "undone");
    ++n;
    result.items.push_back({item->file_id, item->new_path, item->old_path, preview_kind::kUndo, std::nullopt});
  }

  remove_copy_leftovers(root, swept, items);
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
