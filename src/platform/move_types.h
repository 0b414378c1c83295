// What the moves, their last step, their own entries and the settling share beside the ledger
// (entry_ledger.h): the refusals, a copy's terms, where a set-aside or refused source stands.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace quorvane {

struct EntryLedger;

// The moves' own refusals, answered beside errno values (which are all positive, so the two
// never meet).
enum MoveRefusal : int {
  kSourceChangedDuringMove = -1,  // its size or times changed, or its bytes are not the recorded ones
  kSourceOpenForWriting = -2,     // another descriptor holds the source open for writing
  kSourceNotVerifiable = -3,      // the hash of its bytes could not be computed
  kMoveSourceReplaced = -4,       // the source name came to another entry between its opening and the
                                  // move (that entry is put back under the source name)
  kSourceNotLeasable = -5,        // no read lease was granted (another user's file, a file system
                                  // without leases, a copy on one), so no writer could be ruled out
  kKeptNameNotSeparate = -6,      // the name kept is no other name of the file to remove (gone, or the
                                  // same entry spelt another way), so removing would leave none
  kNotRecorded = -7,              // the journal could not record an entry the move was about to make
};

// The cause of a failed move in words: ours for a MoveRefusal, else strerror's text of the errno.
std::string move_failure_text(int code);

// The permission bits, owner and group a file had before it was moved.
struct FileAccess {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

// For a source whose name another file took while it was set aside: a free name in the same folder
// for it (empty when none), asked again when the one answered is taken by the time it is used.
using SpareName = std::function<std::string(const std::string& taken_name)>;

// Where a set-aside file stands once given its name back, or why it does not.
struct NameBack {
  int code = 0;        // 0; EEXIST: no name could be had, it keeps its private one; else the errno
  // The name it stands under now (under EEXIST, its private one); empty: gone, or no longer the
  // file set aside, which is then left alone.
  std::string name{};
  bool taken = false;  // another file had taken its own name: it went beside it
};

// Where a refused move left its source, when not under its own name.
struct SourceLeft {
  std::string kept_as;     // the name (in the source's folder) it stands under now; empty: its own
  bool name_taken = false; // another file took its own name
  bool copy_left = false;  // it could be given no name back and keeps its private one, the copy beside it
};

// What a copy between file systems is given beyond its bytes.
struct CopyTerms {
  // The access the file had before it was first moved, given to a copy of it off a disk that makes
  // permissions up; its own counts wherever its disk keeps them (see copy_between_file_systems).
  const FileAccess* access = nullptr;
  // Where the source goes when its name cannot be put back; null: it keeps its private name.
  SpareName spare_name{};
  const EntryLedger* ledger = nullptr;  // where the move records the entries it makes; null: nowhere
  SourceLeft* left = nullptr;           // told where a refusal left the source; null: not told
};

// Called with the name of each step of a move once it is done: within one file system "source
// opened" (right before the rename); for a copy between file systems "copy created", "copy
// written", "copy named", "copy folder synced", "source set aside", "source left to settle" (or,
// settled at once, "source removed"); and "target reserved" before each rename over a reservation.
using MoveStepNote = std::function<void(std::string_view step)>;

}  // namespace quorvane
