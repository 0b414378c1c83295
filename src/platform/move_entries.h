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

// True when the regular file `st` describes is the entry a record names. Its disk was checked
// first, and a disk plugged in again gets another device number: the inode number alone decides.
bool is_recorded_entry(const struct stat& st, const OwnEntry& entry);

}  // namespace quorvane::moves
