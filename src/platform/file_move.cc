#include "platform/file_move.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/copy_content.h"
#include "platform/errno_text.h"
#include "platform/last_step.h"
#include "platform/move_entries.h"
#include "platform/rename_means.h"
#include "platform/unique_fd.h"

namespace quorvane {

using namespace moves;

namespace {

std::atomic<bool> g_pretend_cross_file_systems{false};

}  // namespace

int move_file_by_link(const std::string& from, const std::string& to) {
  UniqueFd source;
  struct stat held {};
  if (const int code = hold_regular_file(AT_FDCWD, from, source, held); code != 0) return code;
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno;
  return finish_link(AT_FDCWD, from, AT_FDCWD, to, held, nullptr);
}

int move_file_no_replace_code(const std::string& from, const std::string& to) {
  RenameTerms terms;
  terms.recover_as = from;
  return rename_no_replace(AT_FDCWD, from, AT_FDCWD, to, Recorder(nullptr, EntryFolder::kTarget), terms).code;
}

std::string move_failure_text(int code) {
  switch (code) {
    case kSourceChangedDuringMove:
      return "文件在移动时被其他程序修改";
    case kSourceOpenForWriting:
      return "文件正被其他程序写入";
    case kSourceNotVerifiable:
      return "无法校验文件内容";
    case kMoveSourceReplaced:
      return "文件在移动时被替换";
    case kSourceNotLeasable:
      return "无法确认没有其他程序正在写入此文件";
    case kKeptNameNotSeparate:
      return "保留的文件名与要删除的文件名指向同一文件";
    case kNotRecorded:
      return "无法记录文件操作";
    default:
      return errno_text(code);
  }
}

Status move_file_no_replace(const std::string& from, const std::string& to) {
  const int code = move_file_no_replace_code(from, to);
  if (code != 0) return error(move_failure_text(code));
  return ok_status();
}

int move_between_folders(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                         const MoveStepNote& note, std::string_view expected_sha256, const CopyTerms& terms) {
  if (!g_pretend_cross_file_systems.load()) {
    const Recorder rec(terms.ledger, EntryFolder::kTarget);
    RenameTerms rename;
    rename.note = note;
    rename.links = &rec;
    rename.recover_as = from_name;
    rename.spare_name = terms.spare_name;
    const Renamed renamed = rename_no_replace(from_dir, from_name, to_dir, to_name, rec, rename);
    if (!renamed.written_back.empty() && renamed.written_back != from_name && terms.left != nullptr) {
      terms.left->kept_as = renamed.written_back;
      terms.left->name_taken = renamed.name_taken;
    }
    if (renamed.code != EXDEV) return renamed.code;
  }
  return copy_between_file_systems(from_dir, from_name, to_dir, to_name, note, expected_sha256, terms);
}

bool moves_copy_between(int from_dir, int to_dir) {
  if (g_pretend_cross_file_systems.load()) return true;
  struct statx from {}, to {};
  if (::statx(from_dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &from) != 0 ||
      ::statx(to_dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &to) != 0) {
    return true;  // not knowing, a copy cannot be ruled out
  }
  if (from.stx_dev_major != to.stx_dev_major || from.stx_dev_minor != to.stx_dev_minor) return true;
  return (from.stx_mask & to.stx_mask & STATX_MNT_ID) != 0 && from.stx_mnt_id != to.stx_mnt_id;
}

namespace {

// One copy between file systems, step by step. Until its source is left to settle, a failure takes
// the copy away, under whichever name it has, and only while that name is still the copy.
class CopyRun {
 public:
  CopyRun(int to_dir, const MoveStepNote& note, const CopyTerms& terms)
      : to_dir_(to_dir), note_(note), terms_(terms), at_target_(terms.ledger, EntryFolder::kTarget) {}

  // The source: a regular file, with the target name free and no writer seen.
  int open_source(int from_dir, const std::string& from_name, const std::string& to_name) {
    source_ = UniqueFd(::openat(from_dir, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source_.get() < 0) return errno;
    if (::fstat(source_.get(), &st_) != 0) return errno;
    if (!S_ISREG(st_.st_mode)) return S_ISDIR(st_.st_mode) ? EISDIR : EINVAL;
    // Checked again by the naming; this spares a copy that could never be named.
    struct stat target {};
    if (::fstatat(to_dir_, to_name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    // A file open for writing elsewhere can change under the copy at any moment, and one whose
    // writers cannot be seen could not be removed safely at the end. The lease is let go at once:
    // held through the copy it would make every writer wait, and the comparisons after the copy
    // catch what a writer opening later does.
    return ReadLease(source_.get()).take();
  }

  // The whole copy under a temporary name: its bytes checked, taking a lease of its own, its
  // source unchanged meanwhile.
  int write_temporary(std::string_view expected_sha256) {
    if (const int code = create_temporary_copy(to_dir_, temp_, copy_, st_.st_size, at_target_); code != 0) return code;
    note_step(note_, "copy created");
    int code = fill_copy(source_.get(), st_, copy_.get(), expected_sha256, terms_.access);
    if (code == 0) code = copy_takes_lease(to_dir_, temp_, copy_);
    if (code == 0) code = unchanged_since(source_.get(), st_);
    if (code != 0) return discard(temp_, EntryKind::kTemporary, code);
    note_step(note_, "copy written");
    return 0;
  }

  // The copy given the target name, and its folder synced. Another program's file that takes the
  // name right after the rename stays there; the copy, which then has no name, is only a copy.
  int name_copy(const std::string& to_name) {
    struct stat copied {};
    if (::fstat(copy_.get(), &copied) != 0) return discard(temp_, EntryKind::kTemporary, errno);
    if (!at_target_.before_create(to_name, EntryKind::kCopy, &copied, copied.st_size)) {
      return discard(temp_, EntryKind::kTemporary, kNotRecorded);
    }
    RenameTerms naming;
    naming.note = reservations_of(note_);
    naming.expected = &copied;
    if (const int code = rename_no_replace(to_dir_, temp_, to_dir_, to_name, at_target_, naming).code; code != 0) {
      at_target_.forget(to_name, EntryKind::kCopy);
      return discard(temp_, EntryKind::kTemporary, code);
    }
    at_target_.forget(temp_, EntryKind::kTemporary);
    note_step(note_, "copy named");
    if (::fsync(to_dir_) != 0) {
      const int code = errno;
      discard(to_name, EntryKind::kCopy, code);
      ::fsync(to_dir_);
      return code;
    }
    note_step(note_, "copy folder synced");
    return 0;
  }

  // Only the file that was copied is set aside to go, not one put under its name since; from then
  // on the copy is the file itself. Refused, the copy goes, unless the source could be given no
  // name back: under its private name it would be hidden, so the copy stays beside it (both
  // recorded, for the undo).
  int leave_source(int from_dir, const std::string& from_name, const std::string& to_name) {
    const LastStep last = remove_held_file(from_dir, from_name, source_.get(), st_, note_, terms_.spare_name,
                                           at_target_.in(EntryFolder::kSource), {}, to_name);
    if (last.code == 0) {
      at_target_.forget(to_name, EntryKind::kCopy);
      // The file is whole at the target already: a failed sync here does not undo the move.
      ::fsync(from_dir);
      return 0;
    }
    if (terms_.left != nullptr) {
      if (last.left.name != from_name) terms_.left->kept_as = last.left.name;
      terms_.left->name_taken = last.left.taken;
      terms_.left->copy_left = last.left.still_aside;
    }
    if (!last.left.still_aside) {
      discard(to_name, EntryKind::kCopy, last.code);
      ::fsync(to_dir_);
    }
    ::fsync(from_dir);
    return last.code;
  }

 private:
  int discard(const std::string& name, EntryKind kind, int code) {
    if (names_file(to_dir_, name, copy_.get())) {
      at_target_.remove(to_dir_, name, kind);
    } else {
      at_target_.forget(name, kind);
    }
    return code;
  }

  int to_dir_;
  const MoveStepNote& note_;
  const CopyTerms& terms_;
  const Recorder at_target_;
  UniqueFd source_;
  struct stat st_ {};
  std::string temp_;
  UniqueFd copy_;
};

}  // namespace

int copy_between_file_systems(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                              const MoveStepNote& note, std::string_view expected_sha256, const CopyTerms& terms) {
  CopyRun run(to_dir, note, terms);
  if (const int code = run.open_source(from_dir, from_name, to_name); code != 0) return code;
  if (const int code = run.write_temporary(expected_sha256); code != 0) return code;
  if (const int code = run.name_copy(to_name); code != 0) return code;
  return run.leave_source(from_dir, from_name, to_name);
}

int remove_second_copy(int dir, const std::string& name, std::string_view expected_sha256, int kept_dir,
                       const std::string& kept_name, const CopyTerms& terms) {
  const Recorder rec(terms.ledger, EntryFolder::kSource);
  const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  struct stat kept {};
  if (::fstatat(kept_dir, kept_name.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  auto report = [&](const LastStep& last) {
    if (last.code != 0 && last.left.name != name && terms.left != nullptr) {
      terms.left->kept_as = last.left.name;
      terms.left->name_taken = last.left.taken;
    }
    return last.code;
  };
  if (kept.st_dev != st.st_dev || kept.st_ino != st.st_ino) {
    if (const int code = hashes_to(fd.get(), expected_sha256); code != 0) return code;
    // The kept file must still stand under its name, unchanged, at the instant this one goes.
    const auto still_kept = [&]() -> int {
      struct stat now {};
      const bool kept_still = ::fstatat(kept_dir, kept_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                              now.st_dev == kept.st_dev && now.st_ino == kept.st_ino && now.st_size == kept.st_size &&
                              same_time(now.st_mtim, kept.st_mtim);
      return kept_still ? 0 : kKeptNameNotSeparate;
    };
    return report(remove_held_file(dir, name, fd.get(), st, {}, terms.spare_name, rec, still_kept));
  }
  // Another name of the kept file: its bytes stay under that one, whoever writes to them, as long
  // as that name is still there once this one is set aside. The same entry reached by another
  // spelling goes with this name, and a file with a single link would lose its last one.
  std::string aside;
  if (const int code = set_aside(dir, name, st, aside, {}, rec); code != 0) return code;
  int code = !names_file(dir, aside, fd.get()) ? kMoveSourceReplaced : 0;
  if (code == 0 && hashes_to(fd.get(), expected_sha256) != 0) code = kKeptNameNotSeparate;
  struct stat now {};
  // Looked at again right before the unlink: the kept name still a name of its own of this file.
  if (code == 0 && !(::fstat(fd.get(), &now) == 0 && now.st_nlink >= 2 && names_held_file(kept_dir, kept_name, st))) {
    code = kKeptNameNotSeparate;
  }
  if (code == 0 && ::unlinkat(dir, aside.c_str(), 0) == 0) {
    rec.forget(aside, EntryKind::kAside);
    return 0;
  }
  if (code == 0) code = errno;
  return report({code, put_back(dir, aside, name, terms.spare_name, rec)});
}

void pretend_moves_cross_file_systems(bool on) { g_pretend_cross_file_systems.store(on); }

}  // namespace quorvane
