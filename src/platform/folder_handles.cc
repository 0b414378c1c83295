#include "platform/folder_handles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/paths.h"

namespace quorvane {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::atomic<bool> g_pretend_openat2_missing{false};
// Set once the kernel has answered ENOSYS, so later calls go straight to the walk.
std::atomic<bool> g_openat2_missing{false};

int open_with_openat2(int base_fd, const std::string& relative, UniqueFd& out) {
  if (g_pretend_openat2_missing.load() || g_openat2_missing.load()) return ENOSYS;
  open_how how{};
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, base_fd, relative.empty() ? "." : relative.c_str(), &how, sizeof how);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOSYS) g_openat2_missing.store(true);
    return code;
  }
  out = UniqueFd(static_cast<int>(fd));
  return 0;
}

// One name at a time, each opened beneath the last without following a link.
int open_by_walk(int base_fd, const std::vector<std::string_view>& names, UniqueFd& out) {
  UniqueFd current(::openat(base_fd, ".", kFolderFlags));
  if (current.get() < 0) return errno;
  for (std::string_view name : names) {
    const std::string n(name);
    if (n == ".") continue;
    // The entry itself first, whatever it is, so a link is told from a file by what was opened
    // and not by a second look that a swap could outrun; then the folder through that handle.
    const UniqueFd entry(::openat(current.get(), n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) return errno;
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    UniqueFd next(::openat(entry.get(), ".", kFolderFlags));
    if (next.get() < 0) return errno;
    current = std::move(next);
  }
  out = std::move(current);
  return 0;
}

}  // namespace

int open_folder(const std::string& path, UniqueFd& out) {
  UniqueFd fd(::open(path.c_str(), kFolderFlags | O_NOFOLLOW));
  if (fd.get() < 0) return errno;
  out = std::move(fd);
  return 0;
}

int open_folder_beneath(int base_fd, std::string_view relative, UniqueFd& out) {
  const std::vector<std::string_view> names = path_components(relative);
  // Refused in both forms alike, though openat2 would allow a ".." that stays beneath.
  if (!relative.empty() && relative[0] == '/') return EXDEV;
  for (std::string_view name : names) {
    if (name == "..") return EXDEV;
  }
  const int code = open_with_openat2(base_fd, std::string(relative), out);
  if (code != ENOSYS) return code;
  return open_by_walk(base_fd, names, out);
}

bool met_link_or_way_out(int code) { return code == ELOOP || code == EXDEV; }

void pretend_openat2_missing(bool on) { g_pretend_openat2_missing.store(on); }

int list_folder(int dir, std::vector<std::string>& names) {
  names.clear();
  // A descriptor of its own: the listing moves its offset, and closing the listing closes it.
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return errno;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    const int code = errno;
    ::close(listed);
    return code;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(entries);
  return 0;
}

}  // namespace quorvane
