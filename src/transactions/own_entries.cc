#include "transactions/own_entries.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/paths.h"
#include "transactions/path_checks.h"

namespace quorvane {

namespace {

bool is_kind(const TransactionEntryRow& entry, EntryKind kind) { return entry.kind == entry_kind_text(kind); }

// The identity a record holds, once its entry was made.
std::optional<EntryIdentity> identity_of(const TransactionEntryRow& entry) {
  if (!entry.device || !entry.inode) return std::nullopt;
  return EntryIdentity{static_cast<dev_t>(*entry.device), static_cast<ino_t>(*entry.inode)};
}

void drop(Database& db, std::string_view transaction_id, const TransactionEntryRow& entry) {
  (void)delete_transaction_entry(db, transaction_id, entry.folder, entry.name, entry.kind);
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
  }
  return "";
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
  ledger_.before_create = [this, folder, kept](EntryFolder f, const std::string& name, EntryKind kind,
                                               const EntryIdentity* id, const std::string& set_aside_from) {
    TransactionEntryRow row;
    row.item_no = item_.item_no;
    row.folder = folder(f);
    row.name = name;
    row.kind = entry_kind_text(kind);
    if (id != nullptr) {
      row.device = static_cast<std::int64_t>(id->dev);
      row.inode = static_cast<std::int64_t>(id->ino);
    }
    if (kind == EntryKind::kAside) row.set_aside_from = set_aside_from;
    return kept(insert_transaction_entry(item_.db, item_.transaction_id, row));
  };
  ledger_.created = [this, folder, kept](EntryFolder f, const std::string& name, EntryKind kind,
                                         const EntryIdentity& id) {
    return kept(identify_transaction_entry(item_.db, item_.transaction_id, folder(f), name, entry_kind_text(kind),
                                           static_cast<std::int64_t>(id.dev), static_cast<std::int64_t>(id.ino)));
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
  for (const TransactionEntryRow& entry : entries) found.recorded.insert(entry.item_no);

  // Temporary copies and reservations are never a document: each goes while it is still ours.
  for (const TransactionEntryRow& entry : entries) {
    if (!is_kind(entry, EntryKind::kTemporary) && !is_kind(entry, EntryKind::kReservation)) continue;
    UniqueFd dir;
    int code = open_folder_in(root, entry.folder, dir);
    if (code == 0) {
      const std::optional<EntryIdentity> id = identity_of(entry);
      code = remove_own_entry(dir.get(), entry.name, id ? &*id : nullptr, is_kind(entry, EntryKind::kReservation));
    }
    // Gone with its folder, or no longer ours: the record goes. A disk that cannot be reached now
    // (its driver ended, say) keeps it for a later sweep.
    if (code == 0 || code == EEXIST || code == ENOENT) {
      drop(db, transaction_id, entry);
    } else {
      found.unresolved = true;
    }
  }

  // A source set aside is the user's document, changed since or not: it gets its name back first,
  // and only then does the program's copy of it go.
  for (const TransactionEntryRow& entry : entries) {
    if (!is_kind(entry, EntryKind::kAside)) continue;
    const std::optional<EntryIdentity> id = identity_of(entry);
    const auto item = by_no.find(entry.item_no);
    UniqueFd dir;
    if (!id || !entry.set_aside_from || item == by_no.end() || open_folder_in(root, entry.folder, dir) != 0) continue;
    const ItemRecord record{db, transaction_id, entry.item_no};
    JournalLedger here(record, entry.folder, entry.folder);
    std::string now_named;
    bool taken = false;
    const int code = give_name_back(dir.get(), entry.name, *id, *entry.set_aside_from, spare_names_in(entry.folder),
                                    now_named, taken, &here.ledger());
    if (now_named.empty()) {
      drop(db, transaction_id, entry);  // no longer the file set aside: what took its name stays
      continue;
    }
    if (code != 0) {
      found.unresolved = true;
      continue;
    }
    drop(db, transaction_id, entry);
    found.taken_back.insert(entry.item_no);
    const std::string where = join_path(entry.folder, now_named);
    if (taken) found.moved_aside.push_back(where);
    if (same_path(join_path(entry.folder, *entry.set_aside_from), item->second->old_path)) {
      found.back_at[entry.item_no] = where;
    }
    for (const TransactionEntryRow& copy : entries) {
      const std::optional<EntryIdentity> copy_id = identity_of(copy);
      UniqueFd copy_dir;
      if (copy.item_no != entry.item_no || !is_kind(copy, EntryKind::kCopy) || !copy_id ||
          open_folder_in(root, copy.folder, copy_dir) != 0) {
        continue;
      }
      JournalLedger there(record, copy.folder, copy.folder);
      if (remove_own_copy(copy_dir.get(), copy.name, *copy_id, item->second->sha256, &there.ledger()) == 0) {
        drop(db, transaction_id, copy);
      }
    }
  }
  return found;
}

bool made_by_us(const std::vector<TransactionEntryRow>& entries, const TransactionItemRow& item,
                const std::string& path) {
  const std::string folder = parent_path(path);
  const std::string name(last_component(path));
  for (const TransactionEntryRow& entry : entries) {
    const std::optional<EntryIdentity> id = identity_of(entry);
    if (entry.item_no != item.item_no || entry.folder != folder || entry.name != name || !id ||
        !(is_kind(entry, EntryKind::kCopy) || is_kind(entry, EntryKind::kLink))) {
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == id->dev && st.st_ino == id->ino) {
      return true;
    }
  }
  return false;
}

}  // namespace quorvane
