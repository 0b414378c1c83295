// The private names a move gives the entries it makes, and how an entry a move recorded is
// recognised later.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file_move.h"

namespace quorvane::moves {

inline constexpr std::string_view kTempPrefix = ".quorvane-move-";
inline constexpr std::string_view kAsidePrefix = ".quorvane-aside-";

std::string random_name(std::string_view prefix);

// True when the regular file `st` describes is the entry a record names, on a disk checked first:
// by the inode number alone (a disk plugged in again gets another device number), or where the
// disk numbers its files anew (entry.by_name) by its private name alone, whatever its size; the
// removals bound by the size recorded what they take (remove_own_entry, remove_own_copy).
bool is_recorded_entry(const struct stat& st, const OwnEntry& entry);

}  // namespace quorvane::moves
