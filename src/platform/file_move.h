// Moving a file without ever replacing what is already at the target.
#pragma once

#include <string>

#include "records/result.h"

namespace quorvane {

// Renames `from` to `to`, refusing to replace an existing target (EEXIST) even when one appears
// at the last moment. Uses renameat2(RENAME_NOREPLACE); on a file system that does not support it
// (EINVAL, ENOSYS, EOPNOTSUPP) falls back to move_file_by_link. No folder is created.
// Answers 0 on success, else the errno of the failing step.
int move_file_no_replace_code(const std::string& from, const std::string& to);

// As move_file_no_replace_code; the failure text is strerror of that errno, nothing added.
Status move_file_no_replace(const std::string& from, const std::string& to);

// The fallback: link(from, to) then unlink(from). link never replaces, so EEXIST as above; if the
// unlink fails the new name is removed again, leaving both paths as they were. Cannot move folders.
// Answers 0 or the errno of the failing step.
int move_file_by_link(const std::string& from, const std::string& to);

}  // namespace quorvane
