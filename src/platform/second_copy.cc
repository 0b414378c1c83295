#include "platform/second_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/copy_content.h"
#include "platform/last_step.h"
#include "platform/rename_means.h"
#include "platform/unique_fd.h"

namespace quorvane {

using namespace moves;

namespace {

// The name to remove, open, and what the kept name named when it was opened.
struct SecondCopy {
  int dir;
  const std::string& name;
  int kept_dir;
  const std::string& kept_name;
  std::string_view expected_sha256;
  UniqueFd fd{};
  struct stat st {};
  struct stat kept {};
};

// The name to remove must be a regular file, and the kept name must name something.
int open_second_copy(SecondCopy& copy) {
  copy.fd = UniqueFd(::openat(copy.dir, copy.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (copy.fd.get() < 0) return errno;
  if (::fstat(copy.fd.get(), &copy.st) != 0) return errno;
  if (!S_ISREG(copy.st.st_mode)) return S_ISDIR(copy.st.st_mode) ? EISDIR : EINVAL;
  if (::fstatat(copy.kept_dir, copy.kept_name.c_str(), &copy.kept, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

// A file of its own, with the bytes expected: it goes by the last step of a copy, and only while the
// kept file still stands under its name, unchanged, at the instant this one goes.
LastStep remove_separate_copy(const SecondCopy& copy, const SpareName& spare_name, const Recorder& rec) {
  if (const int code = hashes_to(copy.fd.get(), copy.expected_sha256); code != 0) return {code, {.name = copy.name}};
  const auto still_kept = [&copy]() -> int {
    struct stat now {};
    const bool kept_still = ::fstatat(copy.kept_dir, copy.kept_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                            now.st_dev == copy.kept.st_dev && now.st_ino == copy.kept.st_ino &&
                            now.st_size == copy.kept.st_size && same_time(now.st_mtim, copy.kept.st_mtim);
    return kept_still ? 0 : kKeptNameNotSeparate;
  };
  return remove_held_file(copy.dir, copy.name, copy.fd.get(), copy.st,
                          {.spare_name = spare_name, .rec = rec, .before_settling = still_kept});
}

// Another name of the kept file: its bytes stay under that one, whoever writes to them, as long
// as that name is still there once this one is set aside. The same entry reached by another
// spelling goes with this name, and a file with a single link would lose its last one.
LastStep remove_other_name(const SecondCopy& copy, const SpareName& spare_name, const Recorder& rec) {
  const SetAside aside = set_aside(copy.dir, copy.name, copy.st, {}, rec);
  if (aside.code != 0) return {aside.code, {.name = copy.name}};
  int code = !names_held_file(copy.dir, aside.name, copy.st) ? kMoveSourceReplaced : 0;
  if (code == 0 && hashes_to(copy.fd.get(), copy.expected_sha256) != 0) code = kKeptNameNotSeparate;
  struct stat now {};
  // Looked at again right before the unlink: the kept name still a name of its own of this file.
  if (code == 0 && !(::fstat(copy.fd.get(), &now) == 0 && now.st_nlink >= 2 &&
                     names_held_file(copy.kept_dir, copy.kept_name, copy.st))) {
    code = kKeptNameNotSeparate;
  }
  if (code == 0 && ::unlinkat(copy.dir, aside.name.c_str(), 0) == 0) {
    rec.forget(aside.name, EntryKind::kAside);
    return {};
  }
  if (code == 0) code = errno;
  return {code, put_back(copy.dir, aside.name, copy.name, spare_name, rec)};
}

}  // namespace

int remove_second_copy(int dir, const std::string& name, std::string_view expected_sha256, int kept_dir,
                       const std::string& kept_name, const CopyTerms& terms) {
  SecondCopy copy{
      .dir = dir, .name = name, .kept_dir = kept_dir, .kept_name = kept_name, .expected_sha256 = expected_sha256};
  if (const int code = open_second_copy(copy); code != 0) return code;
  const Recorder rec(terms.ledger, EntryFolder::kSource);
  const bool one_file = copy.kept.st_dev == copy.st.st_dev && copy.kept.st_ino == copy.st.st_ino;
  const LastStep last =
      one_file ? remove_other_name(copy, terms.spare_name, rec) : remove_separate_copy(copy, terms.spare_name, rec);
  if (last.code != 0 && last.left.name != name && terms.left != nullptr) {
    terms.left->kept_as = last.left.name;
    terms.left->name_taken = last.left.taken;
  }
  return last.code;
}

}  // namespace quorvane
