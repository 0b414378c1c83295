#include "jobs/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/move_entries.h"
#include "platform/unique_fd.h"

namespace quorvane {

namespace {

struct Entry {
  std::string name;
  WalkItem::Kind kind;
  bool is_dir;
};

struct Frame {
  std::string path;
  std::vector<Entry> entries;
  std::size_t next = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Reads a whole folder into memory so that only one handle is ever open. False when it cannot be
// opened; a read error part-way keeps what was read and sets `read_failed`.
bool read_folder(const std::string& path, Frame& frame, bool& read_failed) {
  read_failed = false;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return false;
  frame.dev = st.st_dev;
  frame.ino = st.st_ino;
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) return false;
  fd.release();  // the folder stream owns it now
  for (;;) {
    errno = 0;
    const dirent* d = readdir(dir);
    if (d == nullptr) {
      if (errno != 0) read_failed = true;
      break;
    }
    const std::string name = d->d_name;
    // A move's unfinished copy is not a document, whatever a crash left of it.
    if (name == "." || name == ".." || is_move_temp_name(name)) continue;
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      struct stat est {};
      if (fstatat(dirfd(dir), d->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
        frame.entries.push_back({name, WalkItem::Kind::kError, false});
        continue;
      }
      type = S_ISREG(est.st_mode) ? DT_REG : S_ISDIR(est.st_mode) ? DT_DIR : DT_LNK;
    }
    if (type == DT_REG) {
      frame.entries.push_back({name, WalkItem::Kind::kRegularFile, false});
    } else {
      frame.entries.push_back({name, WalkItem::Kind::kOther, type == DT_DIR});
    }
  }
  closedir(dir);
  return true;
}

}  // namespace

void walk_folder(const std::string& root, bool recursive, const std::function<bool(const WalkItem&)>& visit) {
  if (!visit(WalkItem{WalkItem::Kind::kOther, root, ""})) return;

  std::vector<Frame> stack;
  auto enter = [&](const std::string& path) -> bool {
    Frame frame;
    frame.path = path;
    bool read_failed = false;
    if (!read_folder(path, frame, read_failed)) return visit(WalkItem{WalkItem::Kind::kError, path, ""});
    // A bind mount can bring a folder back inside itself: that is an error, not an endless walk.
    for (const Frame& open : stack) {
      if (open.dev == frame.dev && open.ino == frame.ino) return visit(WalkItem{WalkItem::Kind::kError, path, ""});
    }
    stack.push_back(std::move(frame));
    if (read_failed) return visit(WalkItem{WalkItem::Kind::kError, path, ""});
    return true;
  };

  if (!enter(root)) return;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry entry = top.entries[top.next++];
    const std::string path = join(top.path, entry.name);
    if (!visit(WalkItem{entry.kind, path, entry.name})) return;
    if (entry.is_dir && recursive) {
      if (!enter(path)) return;
    }
  }
}

}  // namespace quorvane
