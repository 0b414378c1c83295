// Moving a file without ever replacing what is already at the target.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "records/result.h"

namespace quorvane {

// Answered by a move when the source name came to another entry between its opening and the move
// (that entry is put back under the source name). Not an errno: callers word it themselves.
constexpr int kMoveSourceReplaced = -1000;

// Renames `from` to `to`, refusing to replace an existing target (EEXIST) even when one appears
// at the last moment. Moves only the regular file `from` names when it is opened, not following a
// link: ELOOP for a link, EISDIR for a folder, EINVAL for anything else; after the rename the
// target must be that very file, else kMoveSourceReplaced. Uses renameat2(RENAME_NOREPLACE); on a
// file system that does not support it (EINVAL, ENOSYS, EOPNOTSUPP) falls back to
// move_file_by_link. No folder is created. Answers 0 on success, else the errno of the failing step.
int move_file_no_replace_code(const std::string& from, const std::string& to);

// As move_file_no_replace_code; the failure text is strerror of that errno, nothing added.
Status move_file_no_replace(const std::string& from, const std::string& to);

// The fallback: link(from, to) then unlink(from), of the regular file opened as above. link never
// replaces, so EEXIST as above; a new name that is not that file, or a source name that no longer
// is, is removed again (kMoveSourceReplaced), as is the new name when the unlink fails, leaving
// both paths as they were. Cannot move folders. Answers 0 or the errno of the failing step.
int move_file_by_link(const std::string& from, const std::string& to);

// Called with the name of each step of a move between folders once it is done: within one file
// system "source opened" (right before the rename); for a copy between file systems
// "copy created", "copy written", "copy named", "copy folder synced", "source removed".
using MoveStepNote = std::function<void(std::string_view step)>;

// Moves the entry `from_name` of the open folder `from_dir` to `to_name` in the open folder
// `to_dir` (both readable folder handles), never replacing anything (EEXIST). Within one file
// system: renameat2(RENAME_NOREPLACE) or linkat + unlinkat, checked as above. Onto another (EXDEV): only
// a regular file, not a link (ELOOP), is moved, by copy_between_file_systems. Answers 0 or the errno.
int move_between_folders(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                         const MoveStepNote& note = {});

// The copy that never replaces: the file is copied into a new temporary name beside the target
// (created exclusively), with its bytes, permissions and times, synced, given the target name
// without replacing, the target's folder synced, and only then the source removed and its folder
// synced. A failure before the source is removed takes the copy away again and leaves the source
// as it was; a crash before then leaves the source whole and at worst a temporary file (or, after
// the naming, the complete copy beside it). Answers 0 or the errno of the failing step.
int copy_between_file_systems(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                              const MoveStepNote& note = {});

// True for the temporary names of copy_between_file_systems: ".quorvane-move-" and 16 hex digits.
// No document is given such a name and the scan passes over it.
bool is_move_temp_name(std::string_view name);

// Removes from the open folder `dir` the regular files with a temporary name of
// copy_between_file_systems, which only a copy cut off by the end of the process leaves behind.
// Anything else stays, without a report.
void remove_move_leftovers(int dir);

// Test seam: while set, a move between folders answers EXDEV from its rename or link, as between
// two file systems, so the copy is taken (its own naming within one folder is not affected).
void pretend_moves_cross_file_systems(bool on);

// Test seam: while set, renameat2 counts as unsupported, so every move takes linkat + unlinkat.
void pretend_rename_no_replace_missing(bool on);

}  // namespace quorvane
