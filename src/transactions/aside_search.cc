/*
 * Finds a set-aside source once its folder moved: find_moved_aside walks the workspace's folder
 * depth first from its root descriptor, then each trash folder of the disk the gone folder lay on,
 * and returns the first folder whose entry of that name the recorded OwnEntry recognises, still
 * open. Each folder is opened relative to its parent's descriptor without following links, at most
 * kDeepest levels down.
 */
#include "transactions/aside_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/disk_identity.h"
#include "platform/move_entries.h"
#include "platform/paths.h"
#include "transactions/path_checks.h"

namespace quorvane {

namespace {

// Deeper than any folder a user keeps documents in; a bound on what a loop of mounts could make.
constexpr int kDeepest = 64;

std::vector<std::string> entries_of(int dir) {
  std::vector<std::string> names;
  // The listing works on a duplicate because closedir closes the descriptor it is given, leaving
  // the caller's dir open; the duplicate shares the file offset, hence the rewinddir.
  const int listing_fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return names;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

struct Search {
  const std::string& name;
  const OwnEntry& entry;

  bool holds(int dir) const {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // The recorded entry is copied so that each folder gets its own by_name from its disk without
    // changing the caller's entry.
    OwnEntry here = entry;
    here.by_name = renumbers_files_of(dir);
    return moves::is_recorded_entry(st, here);
  }

  // Depth first beneath the open folder `dir` at `path`.
  std::optional<FoundAside> in(UniqueFd dir, const std::string& path, int depth) const {
    // A folder is checked before its children, so a match nearer the top wins over a deeper one.
    if (holds(dir.get())) return FoundAside{std::move(dir), path};
    // Depth is 0 at the start folder, so folders kDeepest levels down are still checked but never
    // entered.
    if (depth >= kDeepest) return std::nullopt;
    for (const std::string& child : entries_of(dir.get())) {
      UniqueFd sub(::openat(dir.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // Children that are not folders, are links, or cannot be opened are skipped.
      if (sub.get() < 0) continue;
      if (std::optional<FoundAside> found = in(std::move(sub), join_path(path, child), depth + 1)) return found;
    }
    return std::nullopt;
  }
};

// The nearest folder at or above `path` that exists.
std::string nearest_existing(std::string path) {
  struct stat st {};
  // parent_path giving back the same path stops the climb at the top, which is returned even when
  // it does not exist; the caller's stat then fails.
  while (!path.empty() && ::stat(path.c_str(), &st) != 0) {
    const std::string parent = parent_path(path);
    if (parent == path) break;
    path = parent;
  }
  return path;
}

// The top of the disk `path` lies on: the last folder upwards still on its device.
std::string disk_top(const std::string& path, dev_t device) {
  std::string top = path;
  for (;;) {
    const std::string parent = parent_path(top);
    struct stat st {};
    // For /media/u/disk/docs on a disk mounted at /media/u/disk, /media/u lies on another device,
    // so /media/u/disk is the top.
    if (parent.empty() || parent == top || ::stat(parent.c_str(), &st) != 0 || st.st_dev != device) return top;
    top = parent;
  }
}

std::string user_trash() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return join_path(data, "Trash/files");
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return join_path(home, ".local/share/Trash/files");
  return {};
}

// The trash folders that take what is deleted from the disk `folder` is on.
std::vector<std::string> trashes_of(const std::string& folder) {
  std::vector<std::string> trashes;
  const std::string near = nearest_existing(folder);
  struct stat disk {};
  if (near.empty() || ::stat(near.c_str(), &disk) != 0) return trashes;
  const std::string top = disk_top(near, disk.st_dev);
  // The effective uid: 1000 gives ".Trash-1000/files" and ".Trash/1000/files" beneath the disk's
  // top.
  const std::string uid = std::to_string(::geteuid());
  trashes.push_back(join_path(top, ".Trash-" + uid + "/files"));
  trashes.push_back(join_path(top, ".Trash/" + uid + "/files"));
  struct stat home {};
  const std::string own = user_trash();
  // The user's own trash is searched only when it lies on the same device as the gone folder.
  if (!own.empty() && ::stat(own.c_str(), &home) == 0 && home.st_dev == disk.st_dev) trashes.push_back(own);
  return trashes;
}

}  // namespace

std::optional<FoundAside> find_moved_aside(const WorkspaceRoot& root, const std::string& gone_folder,
                                           const std::string& name, const OwnEntry& entry) {
  const Search search{name, entry};
  // Opening "." relative to the root's descriptor gives a fresh descriptor the search can own and
  // close without touching root.fd.
  UniqueFd top(::openat(root.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() >= 0) {
    if (std::optional<FoundAside> found = search.in(std::move(top), root.path, 0)) return found;
  }
  // Trash folders are searched only after the workspace, in the order trashes_of lists them; one
  // that cannot be opened is passed over.
  for (const std::string& trash : trashes_of(gone_folder)) {
    UniqueFd dir(::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) continue;
    if (std::optional<FoundAside> found = search.in(std::move(dir), trash, 0)) return found;
  }
  return std::nullopt;
}

}  // namespace quorvane
