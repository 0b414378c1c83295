// A user-space disk for the tests: every call passed on to a folder of the test's own disk,
// through the high-level FUSE library. By default the library numbers the files itself, as most
// drivers without numbers of their own let it do: a second name made by a link gets a number of
// its own. Its options, beside the library's:
//   own_numbers  the files show the numbers of the folder they are kept in
//   noreplace    a rename takes RENAME_NOREPLACE (else every rename with flags is refused, EINVAL)
// Usage: passthrough_driver [-o options] FOLDER MOUNT_POINT
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Opened in main before fuse_main runs; every path call resolves the library's path under it with
// the *at calls.
int g_folder = -1;  // the folder the files are kept in
bool g_own_numbers = false;
bool g_noreplace = false;

// The library's paths are absolute within the disk; the folder's own calls take them relative.
const char* at(const char* path) { return path[1] == '\0' ? "." : path + 1; }

// Turns a failed call's -1 into the negated errno the library expects and any success into 0, e.g.
// EEXIST from mkdirat gives -EEXIST; it must follow the call directly, while errno is still that
// call's.
int answer(int result) { return result < 0 ? -errno : 0; }

void* start(fuse_conn_info*, fuse_config* config) {
  // With use_ino set, the library passes on st_ino from get_attributes; otherwise it reports
  // numbers it assigns itself.
  config->use_ino = g_own_numbers ? 1 : 0;
  return nullptr;
}

int get_attributes(const char* path, struct stat* st, fuse_file_info* fi) {
  // With an open file at hand, the held descriptor is asked, which still answers after its name is
  // gone; by name, a symbolic link is described itself rather than its target.
  if (fi != nullptr) return answer(::fstat(static_cast<int>(fi->fh), st));
  return answer(::fstatat(g_folder, at(path), st, AT_SYMLINK_NOFOLLOW));
}

int read_link(const char* path, char* buffer, size_t size) {
  // One byte is kept back for the terminator, so a longer target comes back cut short; success is
  // 0 rather than the length.
  const ssize_t n = ::readlinkat(g_folder, at(path), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int make_folder(const char* path, mode_t mode) { return answer(::mkdirat(g_folder, at(path), mode)); }
int remove_file(const char* path) { return answer(::unlinkat(g_folder, at(path), 0)); }
int remove_folder(const char* path) { return answer(::unlinkat(g_folder, at(path), AT_REMOVEDIR)); }
int make_symlink(const char* target, const char* path) { return answer(::symlinkat(target, g_folder, at(path))); }
int make_link(const char* from, const char* to) { return answer(::linkat(g_folder, at(from), g_folder, at(to), 0)); }

int rename_entry(const char* from, const char* to, unsigned int flags) {
  // RENAME_NOREPLACE alone passes only when noreplace was given; any other flag, such as
  // RENAME_EXCHANGE, fails with EINVAL either way, and flags 0 always reach renameat2.
  if (flags != 0 && !(g_noreplace && flags == RENAME_NOREPLACE)) return -EINVAL;
  return answer(::renameat2(g_folder, at(from), g_folder, at(to), flags));
}

int change_mode(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return answer(::fchmod(static_cast<int>(fi->fh), mode));
  return answer(::fchmodat(g_folder, at(path), mode, 0));
}

int change_owner(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi != nullptr) return answer(::fchown(static_cast<int>(fi->fh), uid, gid));
  return answer(::fchownat(g_folder, at(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int truncate_file(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return answer(::ftruncate(static_cast<int>(fi->fh), size));
  const int fd = ::openat(g_folder, at(path), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  // The result is taken before close, which could otherwise change errno.
  const int result = answer(::ftruncate(fd, size));
  ::close(fd);
  return result;
}

int set_times(const char* path, const timespec times[2], fuse_file_info* fi) {
  if (fi != nullptr) return answer(::futimens(static_cast<int>(fi->fh), times));
  return answer(::utimensat(g_folder, at(path), times, AT_SYMLINK_NOFOLLOW));
}

int open_file(const char* path, fuse_file_info* fi) {
  // O_CREAT is stripped, since new files come through create_file; O_NOFOLLOW makes opening a
  // symbolic link fail. The descriptor kept in fh serves read, write, sync and release.
  const int fd = ::openat(g_folder, at(path), (fi->flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int create_file(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::openat(g_folder, at(path), fi->flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int read_file(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  // pread leaves no shared file position between concurrent reads; the byte count is returned, and
  // it is short at end of file.
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int write_file(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int disk_space(const char*, struct statvfs* st) { return answer(::fstatvfs(g_folder, st)); }

// Closes the descriptor that open_file or create_file kept.
int release_file(const char*, fuse_file_info* fi) { return answer(::close(static_cast<int>(fi->fh))); }

int sync_file(const char*, int data_only, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return answer(data_only != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

int list_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  // The folder is opened afresh for each listing; fdopendir takes over the descriptor, so it is
  // closed by hand only when fdopendir fails, and by closedir otherwise.
  const int fd = ::openat(g_folder, at(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(fd);
    return -code;
  }
  while (const dirent* entry = ::readdir(dir)) {
    // Null attributes and offset 0 hand the whole listing over in one call, . and .. included; a
    // nonzero answer from fill means its buffer is full.
    if (fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

// "-o a,b,c" with this driver's own options taken out.
std::string library_options(const std::string& given) {
  // E.g. "own_numbers,allow_other,,noreplace" sets both flags and returns "allow_other"; empty
  // pieces are dropped.
  std::stringstream in(given);
  std::string kept;
  for (std::string option; std::getline(in, option, ',');) {
    if (option == "own_numbers") {
      g_own_numbers = true;
    } else if (option == "noreplace") {
      g_noreplace = true;
    } else if (!option.empty()) {
      kept += (kept.empty() ? "" : ",") + option;
    }
  }
  return kept;
}

}  // namespace

int main(int argc, char** argv) {
  std::string options;
  std::vector<std::string> places;
  // Each -o value is joined to the rest with a comma, so "-o a -o b X Y" gives options "a,b"; a
  // trailing -o with nothing after it counts as a place.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-o" && i + 1 < argc) {
      options += (options.empty() ? "" : ",") + std::string(argv[++i]);
    } else {
      places.emplace_back(argv[i]);
    }
  }
  // Exactly FOLDER and MOUNT_POINT must remain; usage errors exit 2, and a folder that cannot be
  // opened exits 1.
  if (places.size() != 2) {
    ::fprintf(stderr, "usage: %s [-o options] FOLDER MOUNT_POINT\n", argv[0]);
    return 2;
  }
  g_folder = ::open(places[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_folder < 0) {
    ::fprintf(stderr, "%s: %s\n", places[0].c_str(), ::strerror(errno));
    return 1;
  }
  fuse_operations ops {};
  ops.getattr = get_attributes;
  ops.readlink = read_link;
  ops.mkdir = make_folder;
  ops.unlink = remove_file;
  ops.rmdir = remove_folder;
  ops.symlink = make_symlink;
  ops.rename = rename_entry;
  ops.link = make_link;
  ops.chmod = change_mode;
  ops.chown = change_owner;
  ops.truncate = truncate_file;
  ops.open = open_file;
  ops.read = read_file;
  ops.write = write_file;
  ops.statfs = disk_space;
  ops.release = release_file;
  ops.fsync = sync_file;
  ops.readdir = list_folder;
  ops.init = start;
  ops.create = create_file;
  ops.utimens = set_times;

  // fsname and subtype name the mount passthrough; the kept options follow as a second -o, and the
  // mount point comes last, as fuse_main parses them.
  std::vector<std::string> args{argv[0], "-o", "fsname=passthrough,subtype=passthrough"};
  if (const std::string kept = library_options(options); !kept.empty()) args.insert(args.end(), {"-o", kept});
  args.push_back(places[1]);
  std::vector<char*> raw;
  for (std::string& a : args) raw.push_back(a.data());
  return fuse_main(static_cast<int>(raw.size()), raw.data(), &ops, nullptr);
}
