// The journal's record of the entries the program makes of its own while it moves a file, and
// the sweep that acts on those records alone: what a name looks like never counts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/journal.h"
#include "database/sqlite.h"
#include "platform/entry_ledger.h"
#include "platform/unique_fd.h"
#include "records/result.h"

namespace quorvane {

struct WorkspaceRoot;
class WorkspaceLocks;

// The journal item a move is made for, so that every entry it makes is recorded under it.
struct ItemRecord {
  Database& db;
  std::string_view transaction_id;
  std::int64_t item_no;
  // The activity kind under which a save that reached a moved file's old place late is told.
  std::string_view activity_kind = {};
};

// An EntryLedger that writes to the journal, for one move from `source_folder` to `target_folder`
// (paths as the item's paths spell them). Every record commits on its own, as durable as every
// journal row.
class JournalLedger {
 public:
  JournalLedger(const ItemRecord& item, std::string source_folder, std::string target_folder);
  JournalLedger(const JournalLedger&) = delete;
  JournalLedger& operator=(const JournalLedger&) = delete;

  const EntryLedger& ledger() const { return ledger_; }
  // The store's error of the record that failed, for the move's answer.
  const std::string& failure() const { return failure_; }

 private:
  const std::string& folder(EntryFolder f) const;
  // True for a record written; else the store's error is kept for failure().
  bool kept(const Status& s);
  bool before_create(const NewEntry& made);
  bool settling(const std::string& aside, const AsideState& state, const std::string& copy_name);

  ItemRecord item_;
  std::string source_folder_;
  std::string target_folder_;
  std::string failure_;
  EntryLedger ledger_;
};

// The journal's word for an entry kind.
std::string_view entry_kind_text(EntryKind kind);

// A record's folder, reached once it is on the disk its item recorded; else why not, in words to
// follow "撤销暂停：".
struct ReachedFolder {
  UniqueFd dir;
  bool gone = false;     // the folder is gone, its disk there: so is every entry in it
  bool by_name = false;  // its disk numbers files anew
  std::string why_not;
};

ReachedFolder reach_recorded_folder(const WorkspaceRoot& root, const TransactionEntryRow& entry,
                                    const TransactionItemRow* item);

// How a record knows its entry, once the disk it is on is known.
OwnEntry own_entry_of(const TransactionEntryRow& entry, bool by_name);

// What taking back the steps a crash cut off found.
struct CutOffSteps {
  std::set<std::int64_t> recorded;  // items with entries recorded before the sweep
  std::vector<std::string> moved_aside;  // paths of sources that went beside their taken names
  // Items whose execution's move was cut off with the source set aside, now back in its folder:
  // where the source stands (its old path, or beside it).
  std::map<std::int64_t, std::string> back_at;
  // Why an entry of ours stays recorded, for a later sweep, in words to follow "撤销暂停：": its disk
  // is not there, another disk is in its place, or it could not be reached or taken back; empty
  // when none stays.
  std::string unresolved;
};

// Takes back, from the journal's records alone, what moves of `items` left when the process ended
// in their middle. Each record's folder is first checked against the disk its item recorded for it:
// while that disk is out or another is in its place, the record stays and nothing is touched there.
// A temporary copy or a reservation goes while its name is still that entry; a source set aside
// gets its old name back (or a free name beside it, where its name was taken), and then its copy
// goes while that is still the copy made, unchanged (a save another program made into the source
// since stays with it). An entry is known by its recorded identity, and on a disk that numbers its
// files anew by its recorded private name, kind and size. A record is dropped only once its entry
// is gone or is no longer ours (what stands at its name then stays), or, for a copy, once its move
// had gone on to remove the source.
Result<CutOffSteps> take_back_cut_off_steps(Database& db, const WorkspaceRoot& root, std::string_view transaction_id,
                                            const std::vector<TransactionItemRow>& items);

// The same for every transaction of the workspace that still holds records, but `except` (the one
// an undo takes, swept on its own); what cannot be taken back yet stays recorded.
void sweep_leftover_entries(Database& db, const WorkspaceRoot& root, std::string_view workspace_id,
                            std::string_view except = {});

// The same for every workspace, at the program's start; a workspace whose folder cannot be opened
// keeps its records. With `locks`, each workspace is swept under its disk lock.
void sweep_leftover_entries_everywhere(Database& db, WorkspaceLocks* locks = nullptr);

// Runs `each` for every workspace whose transactions hold entry records, with its folder opened;
// a workspace whose folder cannot be opened is passed over.
void for_each_workspace_with_entries(Database& db,
                                     const std::function<void(const WorkspaceRoot& root, const std::string& id)>& each);

// True when the journal shows the entry at `path` (an item's old or new path) is a copy or a second
// name the program made of the item's file and that is still a second one: recorded, on the disk
// recorded for its folder, still that entry, and its move had not removed the source (a link's
// other name still there).
bool made_by_us(const WorkspaceRoot& root, const std::vector<TransactionEntryRow>& entries,
                const TransactionItemRow& item, const std::string& path);

}  // namespace quorvane
