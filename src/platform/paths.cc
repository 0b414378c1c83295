#include "platform/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errno_text.h"
#include "platform/unique_fd.h"

namespace quorvane {

Result<std::string> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return error(errno_text(errno));
  std::string out(resolved);
  ::free(resolved);
  return out;
}

namespace {

// The folder above `path`, or empty when it has none ("/" and relative single names).
std::string parent_of(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return {};
  std::size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  return parent_end == 0 ? std::string("/") : path.substr(0, parent_end);
}

// 0 when `path` is a folder (links followed, as mkdir's EEXIST cannot tell), else the errno.
int folder_state(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

Status restrict_to_owner(const std::string& path, mode_t kind) {
  // Opened without following a link and without blocking on a FIFO; the mode is changed through
  // the handle, so it is the entry that was checked.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ELOOP) return ok_status();
    return error(errno_text(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return error(errno_text(errno));
  if ((st.st_mode & S_IFMT) != kind || (st.st_mode & 077) == 0) return ok_status();
  if (::fchmod(fd.get(), st.st_mode & 07700) != 0) return error(errno_text(errno));
  return ok_status();
}

}  // namespace

Status make_private_folders(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return ok_status();
  int e = errno;
  if (e == ENOENT) {
    const std::string parent = parent_of(folder);
    if (!parent.empty() && parent != folder) {
      RETURN_IF_ERROR(make_private_folders(parent));
      if (::mkdir(folder.c_str(), 0700) == 0) return ok_status();
      e = errno;
    }
  }
  if (e == EEXIST) e = folder_state(folder);
  if (e != 0) return error(errno_text(e));
  return ok_status();
}

Status create_private_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0 && errno != EEXIST) return error(errno_text(errno));
  return ok_status();
}

Status restrict_folder_to_owner(const std::string& path) { return restrict_to_owner(path, S_IFDIR); }

Status restrict_file_to_owner(const std::string& path) { return restrict_to_owner(path, S_IFREG); }

std::string join_path(const std::string& base, const std::string& name) {
  std::string out = base;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (begin < path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (end > begin) parts.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

std::string absolute_env_path(const char* name) {
  const char* value = ::getenv(name);
  // A relative value would depend on the working folder; the XDG rules say to ignore it.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

Result<std::string> app_data_dir() {
  const std::string data_home = absolute_env_path("XDG_DATA_HOME");
  if (!data_home.empty()) return join_path(data_home, kAppFolderName);
  return usual_app_data_dir();
}

namespace {

// The usual data folder below an absolute home; empty for an empty home.
std::string usual_app_data_dir_below(const std::string& home) {
  if (home.empty()) return {};
  return join_path(join_path(home, ".local/share"), kAppFolderName);
}

bool is_same_folder(const std::string& usual, const std::string& folder) {
  if (usual.empty()) return false;
  Result<std::string> resolved_usual = canonical_path(usual);
  Result<std::string> resolved = canonical_path(folder);
  return resolved_usual.ok() && resolved.ok() && *resolved_usual == *resolved;
}

// The user's home from the system's user database; empty when it names none that is absolute.
std::string own_home() {
  const passwd* user = ::getpwuid(::getuid());
  if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/') return {};
  return user->pw_dir;
}

}  // namespace

Result<std::string> usual_app_data_dir() {
  const std::string usual = usual_app_data_dir_below(absolute_env_path("HOME"));
  if (usual.empty()) return error("unknown path");
  return usual;
}

bool is_usual_app_data_dir(const std::string& folder) {
  return is_same_folder(usual_app_data_dir_below(absolute_env_path("HOME")), folder);
}

bool is_own_usual_app_data_dir(const std::string& folder) {
  return is_same_folder(usual_app_data_dir_below(own_home()), folder);
}

}  // namespace quorvane
