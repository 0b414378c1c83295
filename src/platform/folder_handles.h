// Folders reached beneath a folder already held open, never through a link and never out of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace quorvane {

// Opens the folder at `path` for reading (not through a link at its last component). Answers 0
// and sets `out`, or the errno.
int open_folder(const std::string& path, UniqueFd& out);

// Opens the folder `relative` ("/"-separated names; empty for `base_fd` itself) beneath the folder
// `base_fd`, refusing any link on the way, the last name included (ELOOP), and any ".." or a
// leading "/" (EXDEV). Uses openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); where the kernel lacks
// it (ENOSYS), a walk one name at a time with O_NOFOLLOW | O_DIRECTORY that answers the same errno
// values. Answers 0 and sets `out` (readable, so it can be synced), or the errno.
int open_folder_beneath(int base_fd, std::string_view relative, UniqueFd& out);

// The names in the open folder `dir` ("." and ".." left out), in the order the disk gives them.
// Answers 0, or the errno when it cannot be read (then `names` is empty).
int list_folder(int dir, std::vector<std::string>& names);

// True for the errno values open_folder_beneath answers when a link or a way out was met.
bool met_link_or_way_out(int code);

// Test seam: while set, openat2 answers ENOSYS, so the walk one name at a time is taken.
void pretend_openat2_missing(bool on);

}  // namespace quorvane
