// The means by which a move renames a file without ever replacing what is at the new name:
// a no-replace rename, a link and an unlink, a rename over a reservation; and the ledger as one
// folder of a move sees it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_move.h"
#include "platform/unique_fd.h"

namespace quorvane::moves {

// How often a private name is drawn anew when the one drawn is taken.
inline constexpr int kNameTries = 8;

inline bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A disk served by a user-space driver (disk_kind_of).
bool served_by_user_space_driver(int fd);

inline void note_step(const MoveStepNote& note, std::string_view step) {
  if (note) note(step);
}

// The ledger as one folder of a move sees it; without a ledger every record is a no-op.
class Recorder {
 public:
  Recorder(const EntryLedger* ledger, EntryFolder folder) : ledger_(ledger), folder_(folder) {}

  // `identity` where the entry is a file that exists already; `size` its size as made.
  bool before_create(const std::string& name, EntryKind kind, const struct stat* identity,
                     std::optional<std::int64_t> size, const std::string& set_aside_from = {}) const {
    if (ledger_ == nullptr || !ledger_->before_create) return true;
    NewEntry entry{folder_, name, kind, std::nullopt, set_aside_from, size};
    if (identity != nullptr) entry.identity = EntryIdentity{identity->st_dev, identity->st_ino};
    return ledger_->before_create(entry);
  }
  bool created(const std::string& name, EntryKind kind, const struct stat& st) const {
    if (ledger_ == nullptr || !ledger_->created) return true;
    return ledger_->created(folder_, name, kind, {st.st_dev, st.st_ino});
  }
  // False where nothing would settle the source later: the move settles it itself.
  bool settles_later() const { return ledger_ != nullptr && ledger_->settling; }
  bool settling(const std::string& aside, const AsideState& state, const std::string& copy_name) const {
    return !settles_later() || ledger_->settling(aside, state, copy_name);
  }
  void forget(const std::string& name, EntryKind kind) const {
    if (ledger_ != nullptr && ledger_->forget) ledger_->forget(folder_, name, kind);
  }
  // Removes `name` of `dir`, an entry of ours, and forgets it once it is gone: one whose unlink
  // failed stays recorded for a sweep.
  void remove(int dir, const std::string& name, EntryKind kind) const {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) forget(name, kind);
  }
  // The same ledger for the move's other folder.
  Recorder in(EntryFolder folder) const { return {ledger_, folder}; }

 private:
  const EntryLedger* ledger_;
  EntryFolder folder_;
};

// True when `name` in `dir` is, not following a link, the file `held` describes.
bool names_held_file(int dir, const std::string& name, const struct stat& held);

// Opens the entry `name` of `dir` itself (a link is not followed) and requires a regular file:
// ELOOP for a link, EISDIR for a folder, EINVAL for anything else. The handle is kept open until
// the move is checked, so the file's inode number cannot pass to another file meanwhile. On a disk
// served by a user-space driver it is a real open of the file: only that keeps a file whose name
// another program's file replaces readable (hidden beside its folder until let go), where a bare
// handle lets the driver free it.
int hold_regular_file(int dir, const std::string& name, UniqueFd& fd, struct stat& held);

// The second half of a move by link, once `to_name` links what `from_name` named: a link of
// whatever took the source name before the link is taken away again (while it still is that
// link); the new name also goes when the unlink fails. Should the source name go to another file
// after the link, the held file stands at its new name alone, and that file keeps the old one.
// linkat links a link itself, never what it points to, and cannot link a folder.
int finish_link(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                const struct stat& held, const Recorder* links);

// The steps a rename inside a copy passes on: only its reservations, since "source opened" names
// the move's own rename.
MoveStepNote reservations_of(const MoveStepNote& note);

// What a rename does when its new name turns out not to hold the file it renamed.
enum class IfAnotherIsThere {
  kLeaveIt,    // another program's file took the new name right after the rename: it stays there
  kPutItBack,  // the new name is a private one no other program knows: the entry renamed was one put
               // at the source name just before, and it goes back there
};

// How a rename without replacing is made, beyond its two names.
struct RenameTerms {
  MoveStepNote note;                      // its steps, passed on
  const Recorder* links = nullptr;        // where a link made on the way is recorded; null: nowhere
  const struct stat* expected = nullptr;  // the source must be this very file; null: any regular file
  IfAnotherIsThere if_another = IfAnotherIsThere::kLeaveIt;
  // Where the renamed file, left with no name by another program's file, is written back in the
  // source's folder: this name, else one `spare_name` finds; empty: it is not written back.
  std::string recover_as;
  SpareName spare_name;
};

// The answer of a rename (0, the errno or a MoveRefusal), and where the renamed file was written
// back when another program's file left it with no name.
struct Renamed {
  Renamed(int c = 0) : code(c) {}  // NOLINT: an answer alone converts
  int code;
  std::string written_back;
  bool name_taken = false;  // written back beside `recover_as`, which was taken
};

// A rename that never replaces, between folders of one file system, of exactly the regular file
// the source name gives when it is opened. Should the new name not hold that file right after,
// the answer is kMoveSourceReplaced, and `terms.if_another` and `terms.recover_as` say what is done.
Renamed rename_no_replace(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                          const Recorder& rec, const RenameTerms& terms = {});

}  // namespace quorvane::moves
