#include "platform/open_elsewhere.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/unique_fd.h"

namespace quorvane {

namespace {

// What a descriptor's information names: the mount it was opened through and its inode number.
// Read from the process table alone, so that no call reaches a disk that may not answer.
struct OpenFile {
  long mount = -1;
  unsigned long long ino = 0;
};

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

OpenFile open_file_at(int dir, const std::string& path) {
  OpenFile file;
  const UniqueFd info(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (info.get() < 0) return file;
  char text[512];
  const ssize_t n = ::read(info.get(), text, sizeof text - 1);
  if (n <= 0) return file;
  text[n] = '\0';
  std::istringstream lines(text);
  std::string key;
  while (lines >> key) {
    if (key == "mnt_id:") {
      lines >> file.mount;
    } else if (key == "ino:") {
      lines >> file.ino;
    } else {
      std::string rest;
      std::getline(lines, rest);
    }
  }
  return file;
}

// The device of each mount of this process's view: the same disk may be reached through several.
std::map<long, dev_t> mount_devices() {
  std::map<long, dev_t> devices;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long id = 0;
    long parent = 0;
    std::string device;
    if (!(fields >> id >> parent >> device)) continue;
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(device.c_str(), "%u:%u", &major, &minor) == 2) devices[id] = makedev(major, minor);
  }
  return devices;
}

// Runs `each` on the numeric entries of the open folder `dir` (taken over and closed here); stops
// at its first true.
template <typename Each>
bool any_numbered(int dir, Each each) {
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    ::close(dir);
    return false;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    if (all_digits(entry->d_name) && each(entry->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

}  // namespace

bool open_elsewhere(int fd) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return true;
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return true;
  const std::map<long, dev_t> devices = mount_devices();
  const std::string self = std::to_string(::getpid());
  const std::string own_fd = std::to_string(fd);
  const auto is_held = [&](const OpenFile& file) {
    const auto device = devices.find(file.mount);
    return file.ino == held.st_ino && device != devices.end() && device->second == held.st_dev;
  };
  const int listing = ::openat(proc.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return true;
  return any_numbered(listing, [&](const char* pid) {
    const std::string infos = std::string(pid) + "/fdinfo";
    // A process of another user, or one that ended meanwhile: its descriptors cannot be read.
    const int dir = ::openat(proc.get(), infos.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const UniqueFd names(::dup(dir));
    const bool ours = self == pid;
    return any_numbered(dir, [&](const char* number) {
      return !(ours && own_fd == number) && names.get() >= 0 && is_held(open_file_at(names.get(), number));
    });
  });
}

}  // namespace quorvane
