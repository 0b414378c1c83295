// The entries a move makes of its own: the private names it gives them, how one it recorded is
// recognised later, and their taking back after a crash, only while each is still what was made.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/entry_ledger.h"
#include "platform/move_types.h"

namespace quorvane {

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

// How a set-aside source is given its name back.
struct NameBackTerms {
  OwnEntry entry{};                     // the file set aside (by name: any regular file under its private name)
  std::string name{};                   // its own name
  SpareName spare_name{};               // a free name beside it, where another file took its own
  const EntryLedger* ledger = nullptr;  // where reservations made on the way are recorded (as the source's folder)
};

// Gives the set-aside source `aside` of the open folder `dir`, while it is still the file
// `terms.entry` names, its name back, never replacing; where another file took that name, the name
// `terms.spare_name` finds beside it (`taken`). The answer's name says where it stands: empty when
// `aside` is gone or no longer that file, which is then left alone. Its code: 0, EEXIST when it
// keeps its private name, or the errno.
NameBack give_name_back(int dir, const std::string& aside, const NameBackTerms& terms);

// Removes the copy a move of ours made under `name` of the open folder `dir`, only while it is
// still that file (`entry`: its identity, or by name its size) with the content `expected_sha256`,
// by the last step of copy_between_file_systems (so never while another program writes to it or
// is opening it). 0 when it is gone or is no longer ours (then it stays), else the errno or a
// MoveRefusal. Its private name while it goes is recorded in `ledger` (as the source's folder).
int remove_own_copy(int dir, const std::string& name, const OwnEntry& entry, std::string_view expected_sha256,
                    const EntryLedger* ledger = nullptr);

namespace moves {

inline constexpr std::string_view kTempPrefix = ".quorvane-move-";
inline constexpr std::string_view kAsidePrefix = ".quorvane-aside-";

std::string random_name(std::string_view prefix);

// True when the regular file `st` describes is the entry a record names, on a disk checked first:
// by the inode number alone (a disk plugged in again gets another device number), or where the
// disk numbers its files anew (entry.by_name) by its private name alone, whatever its size; the
// removals bound by the size recorded what they take (remove_own_entry, remove_own_copy).
bool is_recorded_entry(const struct stat& st, const OwnEntry& entry);

}  // namespace moves

}  // namespace quorvane
