// Moving a file without ever replacing what is already at the target.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace quorvane {

// The moves' own refusals, answered beside errno values (which are all positive, so the two
// never meet) by the moves below.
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

// The entries a move makes of its own, beside the file it moves.
enum class EntryKind {
  kTemporary,    // the copy's temporary file, beside the target
  kReservation,  // an empty file holding a name for a rename over it
  kAside,        // the source under a private name, for its removal
  kCopy,         // the complete copy at the target name, while its source still stands
  kLink,         // a second name of the file at the target, while its source name still stands
  kSettling,     // a source set aside once its copy became the file, left on its disk to settle
};

// Which of a move's two folders an entry is in: the source's or the target's.
enum class EntryFolder { kSource, kTarget };

// An entry's device and inode number, by which it is told from whatever takes its name later.
struct EntryIdentity {
  dev_t dev;
  ino_t ino;
};

// What a move writes down about an entry of its own before it exists.
struct NewEntry {
  EntryFolder folder;
  std::string name;
  EntryKind kind;
  std::optional<EntryIdentity> identity;  // where known already: an aside or a link of the held file, the named copy
  std::string set_aside_from;             // for an aside: the name it was set aside from
  std::optional<std::int64_t> size;       // its size as made; for a temporary copy, the most it will hold
};

// What a source set aside for its removal was right after, by which its settling tells a save
// that reached it since. Not `known` where a writer may have reached it before: then only its
// bytes being those copied count as unchanged.
struct AsideState {
  bool known = false;
  std::int64_t size = 0;
  timespec mtime{};
  timespec ctime{};
};

// Where a move writes down each entry of its own before it exists, so that a sweep after a crash
// acts on those alone. Every function answering bool answers true once its record is durable; a
// move whose record fails makes nothing, or undoes what it was about to do (kNotRecorded).
struct EntryLedger {
  std::function<bool(const NewEntry& entry)> before_create;
  // Right after `name` was created exclusively: what it is.
  std::function<bool(EntryFolder folder, const std::string& name, EntryKind kind, const EntryIdentity& identity)>
      created;
  // The source set aside as `aside` (in the source's folder) is left on its disk to settle, as
  // `state` describes it; from then on the copy `copy_name` (in the target's folder; empty: none)
  // is the file itself, no longer a second copy of it. Both are written down at once. Without this
  // the source is settled at once, in the move.
  std::function<bool(const std::string& aside, const AsideState& state, const std::string& copy_name)> settling;
  // The record of `name` as `kind` is no longer needed: the entry is gone, or has become the moved
  // file. Never told while an entry of ours that could not be removed is still there.
  std::function<void(EntryFolder folder, const std::string& name, EntryKind kind)> forget;
};

// How a sweep recognises an entry a move recorded, on a disk it has checked is the one the entry
// was made on (a disk plugged in again gets another device number, so only the inode number of the
// identity counts).
struct OwnEntry {
  std::optional<EntryIdentity> identity;  // recorded once it was made
  std::optional<std::int64_t> size;       // recorded before it was made
  // On a disk that numbers its files anew (renumbers_files) an identity names nothing for good:
  // there the recorded private name and the kind of file say it is the entry, whatever its size (a
  // source set aside may have been saved into since); a removal bounds by `size` what it takes.
  bool by_name = false;
};

// The permission bits, owner and group a file had before it was moved.
struct FileAccess {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

// For a source whose name another file took while it was set aside: a free name in the same folder
// for it (empty when none), asked again when the one answered is taken by the time it is used.
using SpareName = std::function<std::string(const std::string& taken_name)>;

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
  SpareName spare_name;
  // Where the move records the entries it makes; null: recorded nowhere.
  const EntryLedger* ledger = nullptr;
  // Told where a refusal left the source; null: not told.
  SourceLeft* left = nullptr;
};

// The cause of a failed move in words: ours for a MoveRefusal, else strerror's text of the errno.
std::string move_failure_text(int code);

// Renames `from` to `to`, refusing to replace an existing target (EEXIST) even when one appears
// at the last moment. Moves only the regular file `from` names when it is opened, not following a
// link: ELOOP for a link, EISDIR for a folder, EINVAL for anything else; after the rename the
// target must be that very file, else kMoveSourceReplaced: another program's file that took the
// target name right then stays there, and the moved file, had that been its last name, is written
// back at the source name. Uses renameat2(RENAME_NOREPLACE); on a file system that does not
// support it (EINVAL, ENOSYS, EOPNOTSUPP) falls back to move_file_by_link, and where links are
// refused too (EPERM, ENOSYS, EOPNOTSUPP) or do not tell the file (on a disk served by a user-space
// driver, whose library may number a new name apart), to a rename over a reservation of the
// target: the name created exclusively and empty (O_CREAT|O_EXCL, which a disk that folds case also
// refuses for another spelling of a name it holds), and replaced by the source only while it is
// still as made (empty, unwritten, open by no other program: else EEXIST, the name left to that
// program). A process ended in between leaves the empty reservation at the target. No folder is
// created.
// Answers 0 on success, else the errno of the failing step.
int move_file_no_replace_code(const std::string& from, const std::string& to);

// As move_file_no_replace_code; the failure text is move_failure_text of its answer, nothing added.
Status move_file_no_replace(const std::string& from, const std::string& to);

// The fallback: link(from, to) then unlink(from), of the regular file opened as above. link never
// replaces, so EEXIST as above; a new name that is not that file, or a source name that no longer
// is, is removed again (kMoveSourceReplaced), as is the new name when the unlink fails, leaving
// both paths as they were. Cannot move folders. Answers 0 or the errno of the failing step.
int move_file_by_link(const std::string& from, const std::string& to);

// Called with the name of each step of a move between folders once it is done: within one file
// system "source opened" (right before the rename); for a copy between file systems
// "copy created", "copy written", "copy named", "copy folder synced", "source set aside",
// "source left to settle" (or, settled at once, "source removed"); and "target reserved" before
// each rename over a reservation.
using MoveStepNote = std::function<void(std::string_view step)>;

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

// Moves a regular file onto another file system by a copy. Answers 0, the errno of the failing
// step or a MoveRefusal.
// Never:
// - replaces anything at the target (EEXIST), nor the file another program puts there right after
//   the copy is named (kMoveSourceReplaced, the source untouched);
// - takes a file whose writers cannot be ruled out: one open for writing (kSourceOpenForWriting,
//   before the first byte), one without a read lease for any other reason (kSourceNotLeasable:
//   another user's file unless root, a file system without leases), nor onto a disk where the copy
//   gets no lease of its own (kSourceNotLeasable, before the source is touched);
// - gives the copy more access than the source had: its owner only as root, its group only where
//   we belong to it (else no more group rights than others have); on a disk that makes permissions
//   up, `terms.access` where given, else a new file's under the umask, as for bits all set.
// The copy has the bytes (their SHA-256 must be `expected_sha256` unless that is empty), times,
// permissions and extended attributes of the source, synced under a temporary name, then named.
// Refused: a source whose size or times moved between its opening, the copy and its setting aside
// (kSourceChangedDuringMove).
// Its end: the source is set aside under a private name, still the file copied (else
// kMoveSourceReplaced), and left there to settle (see EntryLedger::settling; settled at once without
// such a ledger). A writer that broke the lease before that step refuses the move; one breaking it
// later is let through at once and its save is the settling's.
// On failure the copy is taken away and the source has its name back, or a spare name beside it
// when its own was taken; with no name to be had it keeps its private one and the copy stays beside
// it (`terms.left` says which).
// A crash leaves the source whole under its name or its private name and at worst a temporary
// file, a reservation or the named copy beside it, each recorded in `terms.ledger` before it was made.
int copy_between_file_systems(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                              const MoveStepNote& note = {}, std::string_view expected_sha256 = {},
                              const CopyTerms& terms = {});

// Test seam: while set, a move settles its set-aside source at once, in its last step, where it is
// unchanged (as though its settling time were over); a changed one is still left to the settler.
void pretend_settling_time_over(bool on);

// True for the names a move between file systems gives what it has not finished with: its
// temporary copy (".quorvane-move-" and 16 hex digits) and the source set aside for its removal
// (".quorvane-aside-" and 16 hex digits). No document is given such a name and the scan passes
// over it.
bool is_move_temp_name(std::string_view name);

// True for the private name of a source set aside for its removal (".quorvane-aside-" and 16 hex
// digits). A process ended at that instant leaves it behind, beside the complete copy.
bool is_set_aside_name(std::string_view name);

// The set-aside names (is_set_aside_name) of regular files in the open folder `dir`.
std::vector<std::string> set_aside_names(int dir);

// Removes an entry a move of ours made and recorded (a temporary copy, a reservation) from the
// open folder `dir`, only while `name` is still that entry: the identity recorded once it was made,
// or, recorded before its making but never identified (a process ended in that instant), an empty
// regular file of ours; by name (entry.by_name), a regular file no larger than recorded. With
// `only_empty` (a reservation, which holds no byte of ours) only while it is still empty, so that a
// save another program made into it stays. 0 when it is gone or was never made, EEXIST when the
// name holds something else now (which stays), else the errno (the entry stays).
int remove_own_entry(int dir, const std::string& name, const OwnEntry& entry, bool only_empty = false);

// Gives the set-aside source `aside` of the open folder `dir`, while it is still the file `entry`
// names (by name: any regular file under that private name), its name `name` back, never
// replacing; where another file took that name, the name `spare_name` finds beside it
// (`name_taken`). `now_named` says where it stands (empty when `aside` is gone or no longer that
// file, which is then left alone). 0, EEXIST when it keeps its private name, or the errno.
// Reservations it makes are recorded in `ledger` (as the source's folder).
int give_name_back(int dir, const std::string& aside, const OwnEntry& entry, const std::string& name,
                   const SpareName& spare_name, std::string& now_named, bool& name_taken,
                   const EntryLedger* ledger = nullptr);

// Removes the copy a move of ours made under `name` of the open folder `dir`, only while it is
// still that file (`entry`: its identity, or by name its size) with the content `expected_sha256`,
// by the last step of copy_between_file_systems (so never while another program writes to it or
// is opening it). 0 when it is gone or is no longer ours (then it stays), else the errno or a
// MoveRefusal. Its private name while it goes is recorded in `ledger` (as the source's folder).
int remove_own_copy(int dir, const std::string& name, const OwnEntry& entry, std::string_view expected_sha256,
                    const EntryLedger* ledger = nullptr);

// Removes the name `name` of the open folder `dir`, a second copy of a file that stands under
// `kept_name` of the open folder `kept_dir` too. When both are one file, the name alone is removed,
// and only while, at the instant of its removal, `kept_name` still names that regular file with
// the content `expected_sha256` under a name of its own (not the same entry spelt another way, as
// through a second mount or on a disk that folds case): else kKeptNameNotSeparate. Otherwise only
// a regular file whose bytes are `expected_sha256` (else kSourceChangedDuringMove), by the last
// step of copy_between_file_systems, so never while another program has it open for writing or is
// opening it, and only while `kept_name` still names the kept file, unchanged, at the instant of
// the removal (else kKeptNameNotSeparate); `terms` as there (its ledger as the removed name's
// folder). Answers 0, the errno or a MoveRefusal; on failure the name is as it was, or where
// `terms.left` says.
int remove_second_copy(int dir, const std::string& name, std::string_view expected_sha256, int kept_dir,
                       const std::string& kept_name, const CopyTerms& terms = {});

// Test seam: while set, a move between folders answers EXDEV from its rename or link, as between
// two file systems, so the copy is taken (its own naming within one folder is not affected).
void pretend_moves_cross_file_systems(bool on);

// Test seam: while set, renameat2 counts as unsupported, so every move takes linkat + unlinkat.
void pretend_rename_no_replace_missing(bool on);

// Test seam: while set, links count as unsupported too, so a rename without renameat2 takes the
// reservation of its target.
void pretend_links_missing(bool on);

// Test seam: while set, called right after each rename of a move has given the file its new name
// (the folder and the name), before the move checks what stands there.
void hook_after_rename(std::function<void(int dir, const std::string& name)> hook);

// Test seam: while `code` is not 0, a copy's own lease is refused as with that errno (EAGAIN on a
// network disk without an oplock or delegation, EINVAL on one without leases).
void pretend_copy_lease_refused(int code);

}  // namespace quorvane
