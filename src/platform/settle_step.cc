#include "platform/settle_step.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/copy_content.h"
#include "platform/move_entries.h"
#include "platform/open_elsewhere.h"
#include "platform/read_lease.h"
#include "platform/rename_means.h"

namespace quorvane {

namespace moves {

namespace {

// How often a removed file's writer is looked for until it lets go.
constexpr std::chrono::milliseconds kWriterLook{20};

std::function<void(std::string_view, int, const std::string&)>& removal_hook() {
  static auto* hook = new std::function<void(std::string_view, int, const std::string&)>;
  return *hook;
}

void note_removal_step(std::string_view step, int dir, const std::string& aside) {
  if (removal_hook()) removal_hook()(step, dir, aside);
}

// `st` and `was` describe one state of a file: every write and every change of its attributes
// moves the change time, which a disk that numbers its files anew may not keep across a mount.
bool same_state(const struct stat& st, const AsideState& was, bool by_name) {
  return was.known && st.st_size == was.size && same_time(st.st_mtim, was.mtime) &&
         (by_name || same_time(st.st_ctim, was.ctime));
}

bool is_unchanged(int fd, const struct stat& now, const SettleTerms& terms) {
  bool unchanged = same_state(now, terms.was, terms.entry.by_name);
  // A write within one tick of the clock that stamps files leaves their times as they were: where
  // the bytes copied are known, they decide too.
  if (!terms.content_sha256.empty() && (unchanged || !terms.was.known || now.st_size == terms.was.size)) {
    unchanged = hashes_to(fd, terms.content_sha256) == 0;
  }
  return unchanged;
}

// No writer can have reached the file since the lease was taken: it was never broken and no
// descriptor has write access now; where no lease is to be had, no other descriptor is open on it.
bool no_writer_seen(int fd, ReadLease& lease, bool leased) {
  return leased ? lease.unbroken() == 0 : !open_elsewhere(fd);
}

// True while a writer has the open file `fd` open.
bool writer_there(int fd) {
  ReadLease probe(fd);
  const int code = probe.take();
  if (code == kSourceNotLeasable) return open_elsewhere(fd);
  return code == kSourceOpenForWriting;
}

Settled remove_unchanged(int dir, const std::string& aside, int fd, ReadLease& lease, bool leased,
                         const SettleTerms& terms) {
  note_removal_step("checked", dir, aside);
  // An open that broke the lease while the bytes were read is a writer: it is let through, and the
  // source is tried again once it has let go.
  if (!no_writer_seen(fd, lease, leased)) return {SettleEnd::kWriterHolds};
  if (terms.may_remove && !terms.may_remove()) return {SettleEnd::kLeft};
  // Looked at again right before the unlink: a file another program put at the private name while
  // the bytes were read stays.
  struct stat held {};
  if (::fstat(fd, &held) != 0 || !names_held_file(dir, aside, held)) return {SettleEnd::kGone};
  if (::unlinkat(dir, aside.c_str(), 0) != 0) return {SettleEnd::kFailed, {}, errno};
  note_removal_step("unlinked", dir, aside);
  if (no_writer_seen(fd, lease, leased)) return {SettleEnd::kRemoved};
  // An open that found the name right before the unlink reached the file after it: the file is
  // kept open here until that writer lets go.
  lease.release();
  Settled kept{SettleEnd::kWriterAtRemoval};
  kept.held = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (kept.held.get() < 0) return {SettleEnd::kFailed, {}, errno};
  return kept;
}

// Gives the changed file `aside` a visible name, the file itself renamed; each name recorded first.
Settled name_back(int dir, const std::string& aside, const struct stat& now, const SettleTerms& terms) {
  const Recorder rec(terms.ledger, EntryFolder::kSource);
  std::string candidate = terms.name;
  for (int i = 0; i < kNameTries && !candidate.empty(); ++i) {
    if (terms.naming && !terms.naming(candidate)) return {SettleEnd::kFailed, {}, kNotRecorded};
    RenameTerms rename;
    rename.expected = &now;
    const int code = rename_no_replace(dir, aside, dir, candidate, rec, rename).code;
    if (code == 0) return {SettleEnd::kNamedBack, std::move(candidate)};
    if (code != EEXIST) return {SettleEnd::kFailed, {}, code};
    if (!terms.spare_name) break;
    candidate = terms.spare_name(terms.name);
  }
  return {SettleEnd::kFailed, {}, EEXIST};
}

// Names the complete temporary file `temp` (described by `made`) visibly.
Settled name_written_back(int dir, const std::string& temp, const struct stat& made, const SettleTerms& terms,
                          const Recorder& rec) {
  std::string candidate = terms.name;
  for (int i = 0; i < kNameTries && !candidate.empty(); ++i) {
    if (terms.naming && !terms.naming(candidate)) break;
    RenameTerms rename;
    rename.expected = &made;
    const int code = rename_no_replace(dir, temp, dir, candidate, rec, rename).code;
    if (code == 0) {
      rec.forget(temp, EntryKind::kTemporary);
      ::fsync(dir);
      return {SettleEnd::kWrittenBack, std::move(candidate)};
    }
    if (code != EEXIST || !terms.spare_name) break;
    candidate = terms.spare_name(terms.name);
  }
  // All there is of the save: it keeps its private name, no longer ours to take away.
  rec.forget(temp, EntryKind::kTemporary);
  return {SettleEnd::kFailed, {}, EEXIST};
}

}  // namespace

Settled settle_held(int dir, const std::string& aside, int fd, ReadLease& lease, bool leased,
                    const SettleTerms& terms) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return {SettleEnd::kFailed, {}, errno};
  if (!names_held_file(dir, aside, now)) return {SettleEnd::kGone};
  if (is_unchanged(fd, now, terms)) return remove_unchanged(dir, aside, fd, lease, leased, terms);
  // A save reached it: told by whoever keeps its record.
  if (terms.only_if_unchanged) return {SettleEnd::kWriterHolds};
  return name_back(dir, aside, now, terms);
}

}  // namespace moves

using namespace moves;

Settled settle_set_aside(int dir, const std::string& aside, const SettleTerms& terms) {
  const UniqueFd fd(::openat(dir, aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int code = errno;
    return code == ENOENT || code == ELOOP || code == ENXIO ? Settled{SettleEnd::kGone}
                                                            : Settled{SettleEnd::kFailed, {}, code};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {SettleEnd::kFailed, {}, errno};
  if (!is_recorded_entry(st, terms.entry)) return {SettleEnd::kGone};
  ReadLease lease(fd.get());
  const int taken = lease.take();
  if (taken == kSourceOpenForWriting) return {SettleEnd::kWriterHolds};
  // Where no lease is to be had, the descriptors open on it are the only sign of a writer.
  if (taken != 0 && open_elsewhere(fd.get())) return {SettleEnd::kWriterHolds};
  return settle_held(dir, aside, fd.get(), lease, taken == 0, terms);
}

void hook_removal_steps(std::function<void(std::string_view step, int dir, const std::string& aside)> hook) {
  removal_hook() = std::move(hook);
}

int give_unchanged_back(int dir, const std::string& aside, const std::string& name, const SettleTerms& terms) {
  const UniqueFd fd(::openat(dir, aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ELOOP || errno == ENXIO ? ENOENT : errno;
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return errno;
  if (!is_recorded_entry(now, terms.entry)) return ENOENT;
  ReadLease lease(fd.get());
  if (lease.take() == kSourceOpenForWriting) return kSourceOpenForWriting;
  if (!is_unchanged(fd.get(), now, terms)) return kSourceChangedDuringMove;
  const Recorder rec(terms.ledger, EntryFolder::kSource);
  RenameTerms rename;
  rename.expected = &now;
  return rename_no_replace(dir, aside, dir, name, rec, rename).code;
}

Settled write_back_once_let_go(int dir, UniqueFd held, const SettleTerms& terms, const std::function<bool()>& stop) {
  while (writer_there(held.get())) {
    if (stop && stop()) return {SettleEnd::kFailed, {}, EINTR};
    std::this_thread::sleep_for(kWriterLook);
  }
  struct stat st {};
  if (::fstat(held.get(), &st) != 0) return {SettleEnd::kFailed, {}, errno};
  const Recorder rec(terms.ledger, EntryFolder::kSource);
  std::string temp;
  UniqueFd copy;
  if (const int code = create_temporary_copy(dir, temp, copy, st.st_size, rec); code != 0) {
    return {SettleEnd::kFailed, {}, code};
  }
  struct stat made {};
  int code = ::lseek(held.get(), 0, SEEK_SET) == 0 ? fill_copy(held.get(), st, copy.get(), {}, nullptr) : errno;
  if (code == 0 && ::fstat(copy.get(), &made) != 0) code = errno;
  copy.reset();
  if (code != 0) {
    // Cut short: nothing short goes under the document's name.
    rec.remove(dir, temp, EntryKind::kTemporary);
    return {SettleEnd::kFailed, {}, code};
  }
  return name_written_back(dir, temp, made, terms, rec);
}

}  // namespace quorvane
