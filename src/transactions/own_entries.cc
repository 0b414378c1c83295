#include "transactions/own_entries.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "database/queries.h"
#include "parsers/hash.h"
#include "platform/disk_identity.h"
#include "platform/paths.h"
#include "transactions/disk_presence.h"
#include "transactions/path_checks.h"
#include "transactions/settling.h"

namespace quorvane {

namespace {

bool is_kind(const TransactionEntryRow& entry, EntryKind kind) { return entry.kind == entry_kind_text(kind); }

void drop(Database& db, std::string_view transaction_id, const TransactionEntryRow& entry) {
  (void)delete_transaction_entry(db, transaction_id, entry.folder, entry.name, entry.kind);
}

// The disk record an item keeps for `folder`: that of its old or its new folder, with the other.
struct FolderDisks {
  std::optional<std::string> own;
  std::optional<std::string> other;
};

FolderDisks disks_of(const TransactionItemRow* item, const std::string& folder) {
  if (item == nullptr) return {};
  if (same_path(folder, parent_path(item->old_path))) return {item->old_folder_disk, item->new_folder_disk};
  if (same_path(folder, parent_path(item->new_path))) return {item->new_folder_disk, item->old_folder_disk};
  return {};
}

// Notes the first reason an entry stays.
void stays(CutOffSteps& found, const std::string& why) {
  if (found.unresolved.empty()) found.unresolved = why;
}

void stays(CutOffSteps& found, const TransactionEntryRow& entry, int code) {
  stays(found, join_path(entry.folder, entry.name) + "：" + move_failure_text(code));
}

// A temporary copy or a reservation, never a document: it goes while it is still ours.
void take_back_temporary(Database& db, const WorkspaceRoot& root, std::string_view transaction_id,
                         const TransactionEntryRow& entry, const TransactionItemRow* item, CutOffSteps& found) {
  ReachedFolder at = reach_recorded_folder(root, entry, item);
  if (!at.why_not.empty()) return stays(found, at.why_not);
  const int code = at.gone ? 0
                           : remove_own_entry(at.dir.get(), entry.name, own_entry_of(entry, at.by_name),
                                              is_kind(entry, EntryKind::kReservation));
  // Gone, or no longer ours: the record goes. One that could not be removed stays.
  if (code == 0 || code == EEXIST) return drop(db, transaction_id, entry);
  stays(found, entry, code);
}

// The item's copies, once its source set aside has its name back: each goes while it is still the
// copy made. A copy whose move removed the source is the file itself and was dropped already.
void take_back_copies(Database& db, const WorkspaceRoot& root, std::string_view transaction_id,
                      const std::vector<TransactionEntryRow>& entries, const TransactionItemRow& item,
                      CutOffSteps& found) {
  const ItemRecord record{db, transaction_id, item.item_no};
  for (const TransactionEntryRow& copy : entries) {
    if (copy.item_no != item.item_no || !is_kind(copy, EntryKind::kCopy) || copy.source_removed) continue;
    ReachedFolder at = reach_recorded_folder(root, copy, &item);
    if (!at.why_not.empty()) {
      stays(found, at.why_not);
      continue;
    }
    JournalLedger there(record, copy.folder, copy.folder);
    const int code =
        at.gone ? 0 : remove_own_copy(at.dir.get(), copy.name, own_entry_of(copy, at.by_name), item.sha256, &there.ledger());
    if (code == 0) {
      drop(db, transaction_id, copy);
    } else {
      stays(found, copy, code);
    }
  }
}

// A source set aside is the user's document, changed since or not: it gets its name back first,
// and only then does the program's copy of it go.
void take_back_aside(Database& db, const WorkspaceRoot& root, std::string_view transaction_id,
                     const std::vector<TransactionEntryRow>& entries, const TransactionEntryRow& entry,
                     const TransactionItemRow* item, CutOffSteps& found) {
  if (item == nullptr || !entry.set_aside_from) return;
  ReachedFolder at = reach_recorded_folder(root, entry, item);
  if (!at.why_not.empty()) return stays(found, at.why_not);
  std::string now_named;
  bool taken = false;
  int code = 0;
  if (!at.gone) {
    const ItemRecord record{db, transaction_id, entry.item_no};
    JournalLedger here(record, entry.folder, entry.folder);
    code = give_name_back(at.dir.get(), entry.name, own_entry_of(entry, at.by_name), *entry.set_aside_from,
                          spare_names_in(entry.folder), now_named, taken, &here.ledger());
  }
  if (code != 0) return stays(found, entry, code);
  drop(db, transaction_id, entry);
  if (now_named.empty()) return;  // gone, or no longer the file set aside: what took its name stays
  const std::string where = join_path(entry.folder, now_named);
  if (taken) found.moved_aside.push_back(where);
  if (same_path(join_path(entry.folder, *entry.set_aside_from), item->old_path)) found.back_at[entry.item_no] = where;
  take_back_copies(db, root, transaction_id, entries, *item, found);
}

}  // namespace

std::string_view entry_kind_text(EntryKind kind) {
  switch (kind) {
    case EntryKind::kTemporary:
      return "temporary";
    case EntryKind::kReservation:
      return "reservation";
    case EntryKind::kAside:
      return "aside";
    case EntryKind::kCopy:
      return "copy";
    case EntryKind::kLink:
      return "link";
    case EntryKind::kSettling:
      return "settling";
  }
  return "";
}

OwnEntry own_entry_of(const TransactionEntryRow& entry, bool by_name) {
  OwnEntry own;
  if (entry.device && entry.inode) {
    own.identity = EntryIdentity{static_cast<dev_t>(*entry.device), static_cast<ino_t>(*entry.inode)};
  }
  own.size = entry.size;
  own.by_name = by_name;
  return own;
}

ReachedFolder reach_recorded_folder(const WorkspaceRoot& root, const TransactionEntryRow& entry,
                                    const TransactionItemRow* item) {
  ReachedFolder r;
  const FolderDisks disks = disks_of(item, entry.folder);
  switch (folder_on_recorded_disk(root, entry.folder, disks.own, disks.other)) {
    case DiskMatch::kSame:
      break;
    case DiskMatch::kOther:
      r.why_not = "原位置现在是另一个磁盘：" + entry.folder;
      return r;
    case DiskMatch::kMissing:
    case DiskMatch::kUnknown:
      r.why_not = "原位置所在的磁盘未连接：" + entry.folder;
      return r;
  }
  const int code = open_folder_in(root, entry.folder, r.dir);
  if (code == ENOENT) {
    r.gone = true;
  } else if (code != 0) {
    r.why_not = entry.folder + "：" + move_failure_text(code);
  } else {
    r.by_name = renumbers_files_of(r.dir.get());
  }
  return r;
}

JournalLedger::JournalLedger(const ItemRecord& item, std::string source_folder, std::string target_folder)
    : item_(item), source_folder_(std::move(source_folder)), target_folder_(std::move(target_folder)) {
  auto folder = [this](EntryFolder f) -> const std::string& {
    return f == EntryFolder::kSource ? source_folder_ : target_folder_;
  };
  auto kept = [this](Status s) {
    if (s.ok()) return true;
    failure_ = s.message();
    return false;
  };
  ledger_.before_create = [this, folder, kept](const NewEntry& made) {
    TransactionEntryRow row;
    row.item_no = item_.item_no;
    row.folder = folder(made.folder);
    row.name = made.name;
    row.kind = entry_kind_text(made.kind);
    if (made.identity) {
      row.device = static_cast<std::int64_t>(made.identity->dev);
      row.inode = static_cast<std::int64_t>(made.identity->ino);
    }
    if (made.kind == EntryKind::kAside) row.set_aside_from = made.set_aside_from;
    row.size = made.size;
    return kept(insert_transaction_entry(item_.db, item_.transaction_id, row));
  };
  ledger_.created = [this, folder, kept](EntryFolder f, const std::string& name, EntryKind kind,
                                         const EntryIdentity& id) {
    return kept(identify_transaction_entry(item_.db, item_.transaction_id, folder(f), name, entry_kind_text(kind),
                                           static_cast<std::int64_t>(id.dev), static_cast<std::int64_t>(id.ino)));
  };
  ledger_.settling = [this, kept](const std::string& aside, const AsideState& state, const std::string& copy_name) {
    SettlingMark mark;
    if (state.known) {
      mark.mtime_ns = nanoseconds_of(state.mtime);
      mark.ctime_ns = nanoseconds_of(state.ctime);
    }
    mark.settle_after_ms = settling_time_from_now();
    mark.activity_kind = item_.activity_kind.empty() ? activity_kind::kOrganize : std::string(item_.activity_kind);
    if (!kept(mark_source_settling(item_.db, item_.transaction_id, source_folder_, aside, mark, target_folder_,
                                   copy_name))) {
      return false;
    }
    note_settling_due(mark.settle_after_ms);
    return true;
  };
  // A record left behind names an entry that is gone or is the file itself: a sweep finds it so.
  ledger_.forget = [this, folder](EntryFolder f, const std::string& name, EntryKind kind) {
    (void)delete_transaction_entry(item_.db, item_.transaction_id, folder(f), name, entry_kind_text(kind));
  };
}

Result<CutOffSteps> take_back_cut_off_steps(Database& db, const WorkspaceRoot& root, std::string_view transaction_id,
                                            const std::vector<TransactionItemRow>& items) {
  ASSIGN_OR_RETURN(std::vector<TransactionEntryRow> entries, load_transaction_entries(db, transaction_id));
  CutOffSteps found;
  if (entries.empty()) return found;
  std::map<std::int64_t, const TransactionItemRow*> by_no;
  for (const TransactionItemRow& item : items) by_no[item.item_no] = &item;
  const auto item_of = [&](const TransactionEntryRow& entry) -> const TransactionItemRow* {
    const auto found_item = by_no.find(entry.item_no);
    return found_item == by_no.end() ? nullptr : found_item->second;
  };
  // A source left to settle is the settler's, never taken back.
  for (const TransactionEntryRow& entry : entries) {
    if (!is_kind(entry, EntryKind::kSettling)) found.recorded.insert(entry.item_no);
  }

  for (const TransactionEntryRow& entry : entries) {
    if (is_kind(entry, EntryKind::kTemporary) || is_kind(entry, EntryKind::kReservation)) {
      take_back_temporary(db, root, transaction_id, entry, item_of(entry), found);
    } else if (is_kind(entry, EntryKind::kCopy) && entry.source_removed) {
      drop(db, transaction_id, entry);  // the file itself now, never a second copy
    }
  }
  std::set<std::int64_t> set_aside;
  for (const TransactionEntryRow& entry : entries) {
    if (!is_kind(entry, EntryKind::kAside)) continue;
    set_aside.insert(entry.item_no);
    take_back_aside(db, root, transaction_id, entries, entry, item_of(entry), found);
  }
  for (const TransactionEntryRow& entry : entries) {
    const TransactionItemRow* item = item_of(entry);
    if (item == nullptr || set_aside.count(entry.item_no) != 0) continue;
    // A copy named beside a source that still stands, or a second name: the undo's plan decides,
    // by what it finds at both paths, and only while their disk is there.
    if ((is_kind(entry, EntryKind::kCopy) && !entry.source_removed) || is_kind(entry, EntryKind::kLink)) {
      if (const ReachedFolder at = reach_recorded_folder(root, entry, item); !at.why_not.empty()) stays(found, at.why_not);
    }
  }
  return found;
}

void sweep_leftover_entries(Database& db, const WorkspaceRoot& root, std::string_view workspace_id,
                            std::string_view except) {
  Result<std::vector<std::string>> transactions = transactions_with_entries(db, workspace_id);
  if (!transactions.ok()) return;
  for (const std::string& id : *transactions) {
    if (id == except) continue;
    Result<std::vector<TransactionItemRow>> items = load_transaction_items(db, id);
    if (items.ok()) (void)take_back_cut_off_steps(db, root, id, *items);
  }
}

void for_each_workspace_with_entries(Database& db,
                                     const std::function<void(const WorkspaceRoot& root, const std::string& id)>& each) {
  Result<std::vector<std::string>> workspaces = workspaces_with_entries(db);
  if (!workspaces.ok()) return;
  for (const std::string& id : *workspaces) {
    Result<Workspace> workspace = get_workspace(db, id);
    if (!workspace.ok()) continue;
    Result<std::string> folder = check_workspace_folder(*workspace);
    if (!folder.ok()) continue;
    Result<WorkspaceRoot> root = open_workspace_root(*folder);
    if (root.ok()) each(*root, id);
  }
}

void sweep_leftover_entries_everywhere(Database& db) {
  for_each_workspace_with_entries(db, [&db](const WorkspaceRoot& root, const std::string& id) {
    sweep_leftover_entries(db, root, id);
  });
}

bool made_by_us(const WorkspaceRoot& root, const std::vector<TransactionEntryRow>& entries,
                const TransactionItemRow& item, const std::string& path) {
  const std::string folder = parent_path(path);
  const std::string name(last_component(path));
  for (const TransactionEntryRow& entry : entries) {
    const bool copy = is_kind(entry, EntryKind::kCopy) && !entry.source_removed;
    if (entry.item_no != item.item_no || entry.folder != folder || entry.name != name ||
        !(copy || is_kind(entry, EntryKind::kLink))) {
      continue;
    }
    const ReachedFolder at = reach_recorded_folder(root, entry, &item);
    struct stat st {};
    if (at.dir.get() < 0 || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A second name is one only while the file's other name is still there.
    if (!copy && st.st_nlink < 2) continue;
    const OwnEntry own = own_entry_of(entry, at.by_name);
    if (own.by_name) {
      if (own.size && st.st_size != *own.size) continue;
      Result<std::string> hash = sha256_file(path);
      if (hash.ok() && *hash == item.sha256) return true;
    } else if (own.identity && st.st_ino == own.identity->ino) {
      return true;
    }
  }
  return false;
}

}  // namespace quorvane
