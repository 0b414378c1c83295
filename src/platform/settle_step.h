// The settling of a source a move set aside: removed while it is unchanged and no writer can reach
// it unseen, or, changed since, given a visible name back beside its old place.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/entry_ledger.h"
#include "platform/move_types.h"
#include "platform/unique_fd.h"

namespace quorvane {

// How a settling ended.
enum class SettleEnd {
  kRemoved,         // unchanged since it was set aside, no writer seen: unlinked
  kNamedBack,       // changed since: given the visible name `name` in its folder, its own inode kept
  kWrittenBack,     // reached by a writer right at its unlink: its whole bytes, once that writer let
                    // go, written to the visible name `name`
  kWriterHolds,     // a writer holds it open, or reached it while it was looked at: tried again later
  kWriterAtRemoval, // a writer reached it right at its unlink: `held` keeps it until that writer
                    // lets go (write_back_once_let_go)
  kLeft,            // unchanged, and not to be removed now (SettleTerms::may_remove): tried again later
  kGone,            // no longer there, or no longer the file set aside (what is there stays)
  kFailed,          // `code` says why; it stays as it is
};

struct Settled {
  Settled(SettleEnd e = SettleEnd::kFailed, std::string n = {}, int c = 0)  // NOLINT: an end alone converts
      : end(e), name(std::move(n)), code(c) {}
  SettleEnd end;
  std::string name;
  int code;
  UniqueFd held;  // for kWriterAtRemoval: the removed file, held open
};

// What a settling is told about its source.
struct SettleTerms {
  OwnEntry entry{};                   // how the set-aside file is recognised
  AsideState was{};                   // what it was once set aside
  std::string name{};                 // the visible name it had
  SpareName spare_name{};             // free names beside it when that one is taken
  std::string_view content_sha256{};  // the bytes copied: bytes equal to these are no save
  // Told each visible name right before it is given, so that a crash in between leaves it known;
  // false: the name is not given (kFailed, kNotRecorded).
  std::function<bool(const std::string& name)> naming{};
  // Where the entries the settling makes in the source's folder (reservations, a write-back's
  // temporary file) are recorded first; null: recorded nowhere.
  const EntryLedger* ledger = nullptr;
  // Asked right before an unchanged source's removal begins; false: it is left (kLeft). Null: yes.
  std::function<bool()> may_remove{};
  // Only an unchanged source is settled; a changed one is left as it is (kWriterHolds).
  bool only_if_unchanged = false;
};

// Settles the source set aside as `aside` in the open folder `dir`, under a read lease taken now
// (a writer holding it: kWriterHolds, nothing done). Unchanged since it was set aside (its size and
// times, and its bytes those copied where known), it is removed only while no writer can have
// reached it: the lease unbroken from before the look until right before the unlink, or on a disk
// that grants none, no other descriptor open on it (open_elsewhere); and only while `aside` still
// names the file looked at. A writer that reached it right at its unlink: kWriterAtRemoval. Changed,
// it is a save that reached it late: it gets `name` back by a rename that never replaces (else a
// spare name), so that it keeps its own inode, bytes, access and attributes.
Settled settle_set_aside(int dir, const std::string& aside, const SettleTerms& terms);

// For kWriterAtRemoval: waits, however long, until no writer has the removed file `held` open,
// then writes its whole bytes under a temporary name recorded in `terms.ledger` first, and gives
// that file the visible name (`terms.name`, else a spare name, each told to `terms.naming` first)
// only once it is complete: kWrittenBack, else kFailed with the file's temporary copy taken away.
// `stop`, asked between looks, ends the wait (kFailed, EINTR).
Settled write_back_once_let_go(int dir, UniqueFd held, const SettleTerms& terms, const std::function<bool()>& stop);

// Gives the set-aside source `aside` of the open folder `dir` the name `name` back by a rename that
// never replaces, only while it is still the file `terms.entry` recognises, unchanged since it was
// set aside (as settle_set_aside tells) and held by no writer; reservations on the way are
// recorded in `terms.ledger`. 0; kSourceChangedDuringMove when a save reached it;
// kSourceOpenForWriting; ENOENT when it is gone; EEXIST when `name` is taken; else the errno.
int give_unchanged_back(int dir, const std::string& aside, const std::string& name, const SettleTerms& terms);

// Test seam: while set, called in the removal of an unchanged source with "checked" right after its
// bytes were read, and with "unlinked" right after its unlink (the folder and the private name).
void hook_removal_steps(std::function<void(std::string_view step, int dir, const std::string& aside)> hook);

namespace moves {

class ReadLease;

// The settling of the open set-aside file `fd`, named `aside` in `dir`, under `lease` (held, or not
// to be had at all, where open_elsewhere is the only sign of a writer); see settle_set_aside.
Settled settle_held(int dir, const std::string& aside, int fd, ReadLease& lease, bool leased,
                    const SettleTerms& terms);

}  // namespace moves

}  // namespace quorvane
