// The means by which a move renames a file without ever replacing what is at the new name:
// a no-replace rename, a link and an unlink, a rename over a reservation.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/move_types.h"
#include "platform/recorder.h"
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

// True when `name` in `dir` is, not following a link, the file `held` describes (its device and
// inode number).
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
  MoveStepNote note{};                    // its steps, passed on
  const Recorder* links = nullptr;        // where a link made on the way is recorded; null: nowhere
  const struct stat* expected = nullptr;  // the source must be this very file; null: any regular file
  IfAnotherIsThere if_another = IfAnotherIsThere::kLeaveIt;
  // Where the renamed file, left with no name by another program's file, is written back in the
  // source's folder: this name, else one `spare_name` finds; empty: it is not written back.
  std::string recover_as{};
  SpareName spare_name{};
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
