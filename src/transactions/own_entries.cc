#include "transactions/own_entries.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "database/queries.h"
#include "parsers/hash.h"
#include "platform/disk_identity.h"
#include "platform/move_entries.h"
#include "platform/move_types.h"
#include "platform/paths.h"
#include "state/app_state.h"
#include "transactions/disk_presence.h"
#include "transactions/path_checks.h"
#include "transactions/settling.h"

namespace quorvane {

namespace {

bool is_kind(const TransactionEntryRow& entry, EntryKind kind) { return entry.kind == entry_kind_text(kind); }

// A copy that is still a second one: its move never went on to remove the source.
bool second_copy(const TransactionEntryRow& entry) { return is_kind(entry, EntryKind::kCopy) && !entry.source_removed; }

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

// One sweep of a transaction's records: what its steps read, and what they found.
struct Sweep {
  Database& db;
  const WorkspaceRoot& root;
  std::string_view transaction_id;
  const std::vector<TransactionEntryRow>& entries;
  std::map<std::int64_t, const TransactionItemRow*> items;
  CutOffSteps found;

  const TransactionItemRow* item_of(const TransactionEntryRow& entry) const {
    const auto item = items.find(entry.item_no);
    return item == items.end() ? nullptr : item->second;
  }
  void drop(const TransactionEntryRow& entry) const {
    (void)delete_transaction_entry(db, transaction_id, entry.folder, entry.name, entry.kind);
  }
  // Notes the first reason an entry stays.
  void stays(const std::string& why) {
    if (found.unresolved.empty()) found.unresolved = why;
  }
  void stays(const TransactionEntryRow& entry, int code) {
    stays(join_path(entry.folder, entry.name) + "：" + move_failure_text(code));
  }
};

// The items whose moves recorded entries of their own. A source left to settle is the settler's,
// never taken back: its record alone does not count.
std::set<std::int64_t> items_recorded(const std::vector<TransactionEntryRow>& entries) {
  std::set<std::int64_t> recorded;
  for (const TransactionEntryRow& entry : entries) {
    if (!is_kind(entry, EntryKind::kSettling)) recorded.insert(entry.item_no);
  }
  return recorded;
}

// A temporary copy or a reservation, never a document: it goes while it is still ours.
void take_back_temporary(Sweep& sweep, const TransactionEntryRow& entry) {
  ReachedFolder at = reach_recorded_folder(sweep.root, entry, sweep.item_of(entry));
  if (!at.why_not.empty()) return sweep.stays(at.why_not);
  const int code = at.gone ? 0
                           : remove_own_entry(at.dir.get(), entry.name, own_entry_of(entry, at.by_name),
                                              is_kind(entry, EntryKind::kReservation));
  // Gone, or no longer ours: the record goes. One that could not be removed stays.
  if (code == 0 || code == EEXIST) return sweep.drop(entry);
  sweep.stays(entry, code);
}

// First what no document depends on: temporaries and reservations go while still ours, and the
// record of a copy whose move removed the source goes, as that copy is the file itself now.
void take_back_temporaries(Sweep& sweep) {
  for (const TransactionEntryRow& entry : sweep.entries) {
    if (is_kind(entry, EntryKind::kTemporary) || is_kind(entry, EntryKind::kReservation)) {
      take_back_temporary(sweep, entry);
    } else if (is_kind(entry, EntryKind::kCopy) && entry.source_removed) {
      sweep.drop(entry);
    }
  }
}

// An item's copy, once its source has its name back: the source holds whatever was saved since,
// so the copy goes only while it is still the copy made, unchanged.
void take_back_copy(Sweep& sweep, const TransactionEntryRow& copy, const TransactionItemRow& item) {
  ReachedFolder at = reach_recorded_folder(sweep.root, copy, &item);
  if (!at.why_not.empty()) return sweep.stays(at.why_not);
  const ItemRecord record{sweep.db, sweep.transaction_id, item.item_no};
  JournalLedger there(record, copy.folder, copy.folder);
  const OwnEntry own = own_entry_of(copy, at.by_name);
  const int code = at.gone ? 0 : remove_own_copy(at.dir.get(), copy.name, own, item.sha256, &there.ledger());
  if (code != 0) return sweep.stays(copy, code);
  sweep.drop(copy);
}

// Gives the source its name back in its reached folder, never replacing; a reservation for a
// spare name is recorded under the source's folder. A folder that is gone holds nothing to give back.
NameBack give_back_name(const Sweep& sweep, const TransactionEntryRow& aside, const ReachedFolder& at) {
  if (at.gone) return {};
  const ItemRecord record{sweep.db, sweep.transaction_id, aside.item_no};
  JournalLedger here(record, aside.folder, aside.folder);
  return give_name_back(at.dir.get(), aside.name,
                        {.entry = own_entry_of(aside, at.by_name),
                         .name = *aside.set_aside_from,
                         .spare_name = spare_names_in(aside.folder),
                         .ledger = &here.ledger()});
}

// A source set aside is the user's document, changed since or not: it gets its name back first,
// and only then do the program's copies of it go. What took its name meanwhile stays.
void take_back_aside(Sweep& sweep, const TransactionEntryRow& aside) {
  const TransactionItemRow* item = sweep.item_of(aside);
  if (item == nullptr || !aside.set_aside_from) return;
  ReachedFolder at = reach_recorded_folder(sweep.root, aside, item);
  if (!at.why_not.empty()) return sweep.stays(at.why_not);
  const NameBack back = give_back_name(sweep, aside, at);
  if (back.code != 0) return sweep.stays(aside, back.code);
  sweep.drop(aside);
  if (back.name.empty()) return;
  const std::string where = join_path(aside.folder, back.name);
  if (back.taken) sweep.found.moved_aside.push_back(where);
  if (same_path(join_path(aside.folder, *aside.set_aside_from), item->old_path)) {
    sweep.found.back_at[aside.item_no] = where;
  }
  // A copy whose move removed the source is the file itself and was dropped already.
  for (const TransactionEntryRow& copy : sweep.entries) {
    if (copy.item_no == item->item_no && second_copy(copy)) take_back_copy(sweep, copy, *item);
  }
}

// Then the sources set aside, each given back with its copies; answers the items that had one.
std::set<std::int64_t> take_back_asides(Sweep& sweep) {
  std::set<std::int64_t> set_aside;
  for (const TransactionEntryRow& entry : sweep.entries) {
    if (!is_kind(entry, EntryKind::kAside)) continue;
    set_aside.insert(entry.item_no);
    take_back_aside(sweep, entry);
  }
  return set_aside;
}

// A copy named beside a source that still stands, or a second name, is left to the undo's plan,
// which decides by what it finds at both paths: here only its disk is waited for.
void wait_for_planned_disks(Sweep& sweep, const std::set<std::int64_t>& set_aside) {
  for (const TransactionEntryRow& entry : sweep.entries) {
    const TransactionItemRow* item = sweep.item_of(entry);
    if (item == nullptr || set_aside.count(entry.item_no) != 0) continue;
    if (!second_copy(entry) && !is_kind(entry, EntryKind::kLink)) continue;
    if (const ReachedFolder at = reach_recorded_folder(sweep.root, entry, item); !at.why_not.empty()) {
      sweep.stays(at.why_not);
    }
  }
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
  ledger_.before_create = [this](const NewEntry& made) { return before_create(made); };
  ledger_.created = [this](EntryFolder f, const std::string& name, EntryKind kind, const EntryIdentity& id) {
    return kept(identify_transaction_entry(item_.db, item_.transaction_id, folder(f), name, entry_kind_text(kind),
                                           static_cast<std::int64_t>(id.dev), static_cast<std::int64_t>(id.ino)));
  };
  ledger_.settling = [this](const std::string& aside, const AsideState& state, const std::string& copy_name) {
    return settling(aside, state, copy_name);
  };
  // A record left behind names an entry that is gone or is the file itself: a sweep finds it so.
  ledger_.forget = [this](EntryFolder f, const std::string& name, EntryKind kind) {
    (void)delete_transaction_entry(item_.db, item_.transaction_id, folder(f), name, entry_kind_text(kind));
  };
}

const std::string& JournalLedger::folder(EntryFolder f) const {
  return f == EntryFolder::kSource ? source_folder_ : target_folder_;
}

bool JournalLedger::kept(const Status& s) {
  if (s.ok()) return true;
  failure_ = s.message();
  return false;
}

bool JournalLedger::before_create(const NewEntry& made) {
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
}

bool JournalLedger::settling(const std::string& aside, const AsideState& state, const std::string& copy_name) {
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
}

Result<CutOffSteps> take_back_cut_off_steps(Database& db, const WorkspaceRoot& root, std::string_view transaction_id,
                                            const std::vector<TransactionItemRow>& items) {
  ASSIGN_OR_RETURN(std::vector<TransactionEntryRow> entries, load_transaction_entries(db, transaction_id));
  if (entries.empty()) return CutOffSteps{};
  Sweep sweep{db, root, transaction_id, entries, {}, {}};
  for (const TransactionItemRow& item : items) sweep.items[item.item_no] = &item;
  sweep.found.recorded = items_recorded(entries);
  take_back_temporaries(sweep);
  const std::set<std::int64_t> set_aside = take_back_asides(sweep);
  wait_for_planned_disks(sweep, set_aside);
  return std::move(sweep.found);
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

void sweep_leftover_entries_everywhere(Database& db, WorkspaceLocks* locks) {
  for_each_workspace_with_entries(db, [&db, locks](const WorkspaceRoot& root, const std::string& id) {
    std::unique_lock<std::mutex> disks;
    if (locks != nullptr) disks = locks->take(id);
    sweep_leftover_entries(db, root, id);
  });
}

bool made_by_us(const WorkspaceRoot& root, const std::vector<TransactionEntryRow>& entries,
                const TransactionItemRow& item, const std::string& path) {
  const std::string folder = parent_path(path);
  const std::string name(last_component(path));
  for (const TransactionEntryRow& entry : entries) {
    const bool copy = second_copy(entry);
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
