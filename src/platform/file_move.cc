#include "platform/file_move.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/copy_content.h"
#include "platform/last_step.h"
#include "platform/read_lease.h"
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
  return rename_no_replace(AT_FDCWD, from, AT_FDCWD, to, Recorder(nullptr, EntryFolder::kTarget), {.recover_as = from})
      .code;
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
    const Renamed renamed = rename_no_replace(
        from_dir, from_name, to_dir, to_name, rec,
        {.note = note, .links = &rec, .recover_as = from_name, .spare_name = terms.spare_name});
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
    const RenameTerms naming{.note = reservations_of(note_), .expected = &copied};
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
    const LastStep last = remove_held_file(from_dir, from_name, source_.get(), st_,
                                           {.note = note_,
                                            .spare_name = terms_.spare_name,
                                            .rec = at_target_.in(EntryFolder::kSource),
                                            .copy_name = to_name});
    if (last.code == 0) {
      at_target_.forget(to_name, EntryKind::kCopy);
      // The file is whole at the target already: a failed sync here does not undo the move.
      ::fsync(from_dir);
      return 0;
    }
    const bool still_aside = last.left.code != 0;
    if (terms_.left != nullptr) {
      if (last.left.name != from_name) terms_.left->kept_as = last.left.name;
      terms_.left->name_taken = last.left.taken;
      terms_.left->copy_left = still_aside;
    }
    if (!still_aside) {
      discard(to_name, EntryKind::kCopy, last.code);
      ::fsync(to_dir_);
    }
    ::fsync(from_dir);
    return last.code;
  }

 private:
  int discard(const std::string& name, EntryKind kind, int code) {
    struct stat copy {};
    if (::fstat(copy_.get(), &copy) == 0 && names_held_file(to_dir_, name, copy)) {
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

void pretend_moves_cross_file_systems(bool on) { g_pretend_cross_file_systems.store(on); }

}  // namespace quorvane
