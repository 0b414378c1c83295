// Moving a file without ever replacing what is already at the target: by a rename where it stays
// on its file system, by a copy onto another.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/move_types.h"
#include "records/result.h"

namespace quorvane {

// Renames `from` to `to`, never replacing a target (EEXIST), even one that appears at the last
// moment. Moves only the regular file `from` names when opened, links not followed (ELOOP for a
// link, EISDIR for a folder, EINVAL for anything else); the target must then be that very file,
// else kMoveSourceReplaced: another program's file that took the name right then stays, and the
// moved file, had that been its last name, is written back at `from`. By renameat2
// (RENAME_NOREPLACE); where the file system has none (EINVAL, ENOSYS, EOPNOTSUPP), by
// move_file_by_link; where links are refused too (EPERM, ENOSYS, EOPNOTSUPP) or do not tell the file
// (on a disk served by a user-space driver, whose library may number a new name apart), by a rename
// over a reservation: the name created exclusively and empty (which a disk that folds case also
// refuses for another spelling of a name it holds), replaced only while still as made (empty,
// unwritten, open by no other program; else EEXIST, the name left to that program). A process
// ended in between leaves the empty reservation. No folder is created. Answers 0 or the errno of
// the failing step.
int move_file_no_replace_code(const std::string& from, const std::string& to);

// As move_file_no_replace_code; the failure text is move_failure_text of its answer, nothing added.
Status move_file_no_replace(const std::string& from, const std::string& to);

// The fallback: link(from, to) then unlink(from), of the regular file opened as above. link never
// replaces, so EEXIST as above; a new name that is not that file, or a source name that no longer
// is, is removed again (kMoveSourceReplaced), as is the new name when the unlink fails, leaving
// both paths as they were. Cannot move folders. Answers 0 or the errno of the failing step.
int move_file_by_link(const std::string& from, const std::string& to);

// Moves the entry `from_name` of the open folder `from_dir` to `to_name` in the open folder
// `to_dir` (both readable folder handles), never replacing anything (EEXIST). Every entry of its
// own it makes is recorded in `terms.ledger` first. Within one file system:
// renameat2(RENAME_NOREPLACE), linkat + unlinkat (never on a disk served by a user-space driver),
// or a rename over a reservation, checked as above; a moved file written back after another
// program's file took its new name goes beside its old name when that is taken
// (`terms.spare_name`, said in `terms.left`). Onto another (EXDEV): only a regular file, not a link
// (ELOOP), is moved, by copy_between_file_systems, which checks its bytes against
// `expected_sha256`. Answers 0, the errno or a MoveRefusal.
int move_between_folders(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                         const MoveStepNote& note = {}, std::string_view expected_sha256 = {},
                         const CopyTerms& terms = {});

// True when a move from the open folder `from_dir` to the open folder `to_dir` is a copy: the two
// are on different mounts (a second disk, a network or bind mount), or the test seam says so.
bool moves_copy_between(int from_dir, int to_dir);

// Moves a regular file onto another file system by a copy: the source's bytes (their SHA-256 must
// be `expected_sha256` unless that is empty), times, permissions and extended attributes, synced
// under a temporary name, then named. Then the source is set aside under a private name, still the
// file copied (else kMoveSourceReplaced), and left there to settle (see EntryLedger::settling;
// settled at once without such a ledger). Answers 0, the errno of the failing step or a MoveRefusal.
// Never:
// - replaces anything at the target (EEXIST), nor the file another program puts there right after
//   the copy is named (kMoveSourceReplaced, the source untouched);
// - takes a file whose writers cannot be ruled out: one open for writing (kSourceOpenForWriting,
//   before the first byte), one without a read lease for any other reason (kSourceNotLeasable:
//   another user's file unless root, a file system without leases), nor onto a disk where the copy
//   gets no lease of its own (kSourceNotLeasable, before the source is touched);
// - gives the copy more access than the source had: its owner only as root, its group only where
//   we belong to it (else no more group rights than others have); on a disk that makes permissions
//   up, `terms.access` where given, else a new file's under the umask, as for bits all set;
// - takes a source whose size or times moved between its opening, the copy and its setting aside
//   (kSourceChangedDuringMove). A writer that broke the lease before that step refuses the move;
//   one breaking it later is let through at once, and its save is the settling's.
// On failure the copy is taken away and the source has its name back, or a spare name beside it
// when its own was taken; with no name to be had it keeps its private one and the copy stays
// beside it (`terms.left` says which). A crash leaves the source whole under its name or its
// private name and at worst a temporary file, a reservation or the named copy beside it, each
// recorded in `terms.ledger` before it was made.
int copy_between_file_systems(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                              const MoveStepNote& note = {}, std::string_view expected_sha256 = {},
                              const CopyTerms& terms = {});

// Test seams, each in force while set:
// - a move settles its set-aside source at once, in its last step, where it is unchanged (as
//   though its settling time were over); a changed one is still left to the settler;
void pretend_settling_time_over(bool on);
// - a move between folders answers EXDEV from its rename or link, as between two file systems, so
//   the copy is taken (its own naming within one folder is not affected);
void pretend_moves_cross_file_systems(bool on);
// - renameat2 counts as unsupported, so every move takes linkat + unlinkat;
void pretend_rename_no_replace_missing(bool on);
// - links count as unsupported too, so a rename without renameat2 takes the reservation of its target;
void pretend_links_missing(bool on);
// - `hook` is called right after each rename of a move has given the file its new name (the folder
//   and the name), before the move checks what stands there;
void hook_after_rename(std::function<void(int dir, const std::string& name)> hook);
// - while `code` is not 0, a copy's own lease is refused as with that errno (EAGAIN on a network
//   disk without an oplock or delegation, EINVAL on one without leases).
void pretend_copy_lease_refused(int code);

}  // namespace quorvane
