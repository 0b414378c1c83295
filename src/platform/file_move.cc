#include "platform/file_move.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/errno_text.h"

namespace quorvane {

int move_file_by_link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int code = errno;
    ::unlink(to.c_str());  // Undo, so a failed move leaves exactly the original name.
    return code;
  }
  return 0;
}

int move_file_no_replace_code(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int code = errno;
  // Only "the file system cannot do this" falls back; EEXIST is a lost race, never retried.
  if (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP) return move_file_by_link(from, to);
  return code;
}

Status move_file_no_replace(const std::string& from, const std::string& to) {
  const int code = move_file_no_replace_code(from, to);
  if (code != 0) return error(errno_text(code));
  return ok_status();
}

}  // namespace quorvane
