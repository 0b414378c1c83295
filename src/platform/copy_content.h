// A copy's content and access: its bytes (checked against a hash), owner, group, permissions,
// extended attributes and times; the temporary file it is made in; and the one write-back of a
// document that lost its last name.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/move_types.h"
#include "platform/rename_means.h"
#include "platform/unique_fd.h"

namespace quorvane::moves {

// The bytes of the open file `fd` hashed: 0 when they are `expected_sha256`, else
// kSourceChangedDuringMove, kSourceNotVerifiable or the errno of a read.
int hashes_to(int fd, std::string_view expected_sha256);

// The new file's content (checked against `expected_sha256` unless it is empty), owner,
// permissions, extended attributes and times, on disk before it is named.
int fill_copy(int source, const struct stat& st, int copy, std::string_view expected_sha256,
              const FileAccess* recorded);

// 0 while the open source has the size and times it had when first seen; every write and every
// change of its attributes moves the change time.
int unchanged_since(int fd, const struct stat& before);

std::string write_back(int held, int dir, const std::string& name, const SpareName& spare_name);

// A new, empty, owner-only file under a temporary name (is_move_temp_name) in `dir`, recorded
// (with `size`, the most it will hold) before it is created exclusively and known by its identity
// right after; answers 0 with its name and writing descriptor, or the errno or kNotRecorded.
int create_temporary_copy(int dir, std::string& name, UniqueFd& fd, off_t size, const Recorder& rec);

// Swaps the copy's writing descriptor for a reading one and asks for a read lease on it: a file
// system that grants none there would refuse every later move of the copy. 0, or the refusal.
int copy_takes_lease(int to_dir, const std::string& temp, UniqueFd& copy);

}  // namespace quorvane::moves
