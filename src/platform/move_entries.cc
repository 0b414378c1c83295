/*
 * Makes, recognises and takes back a move's own entries. random_name builds private names from a
 * prefix and random hex that has_private_form later checks. Each removal and give_name_back first
 * opens or stats the entry, judges it against its OwnEntry record, then checks by handle that the
 * name still holds that same file before unlinking or putting it back.
 */
#include "platform/move_entries.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/copy_content.h"
#include "platform/folder_handles.h"
#include "platform/last_step.h"
#include "platform/random_bytes.h"
#include "platform/rename_means.h"
#include "records/bytes.h"

namespace quorvane {

namespace moves {

namespace {

// Filled from 8 random bytes in random_name, two hex digits per byte.
constexpr std::size_t kTempHexDigits = 16;

// `prefix` followed by 16 lower-case hex digits.
bool has_private_form(std::string_view name, std::string_view prefix) {
  // With ".quorvane-move-" (15 characters), only 31-character names can pass; upper-case hex
  // digits are refused below.
  if (name.size() != prefix.size() + kTempHexDigits || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The regular files of the open folder `dir` whose names `wanted` accepts.
std::vector<std::string> regular_files_named(int dir, bool (*wanted)(std::string_view)) {
  std::vector<std::string> found;
  (void)list_folder(dir, found);
  // Stat is taken without following links, so a link to a regular file is dropped, as is a name
  // gone since the listing.
  std::erase_if(found, [dir, wanted](const std::string& name) {
    struct stat st {};
    return !wanted(name) || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode);
  });
  return found;
}

}  // namespace

std::string random_name(std::string_view prefix) {
  unsigned char bytes[kTempHexDigits / 2] = {};
  fill_random(bytes, sizeof bytes);
  std::string name(prefix);
  append_hex(name, bytes, sizeof bytes);
  return name;
}

bool is_recorded_entry(const struct stat& st, const OwnEntry& entry) {
  if (!S_ISREG(st.st_mode)) return false;
  if (entry.by_name) return true;
  return entry.identity && st.st_ino == entry.identity->ino;
}

}  // namespace moves

using namespace moves;

bool is_move_temp_name(std::string_view name) {
  return has_private_form(name, kTempPrefix) || has_private_form(name, kAsidePrefix);
}

bool is_set_aside_name(std::string_view name) { return has_private_form(name, kAsidePrefix); }

std::vector<std::string> set_aside_names(int dir) { return regular_files_named(dir, is_set_aside_name); }

int remove_own_entry(int dir, const std::string& name, const OwnEntry& entry, bool only_empty) {
  const UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? 0 : errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  // With only_empty, a file holding any byte is never ours, whatever its record says.
  bool ours = S_ISREG(st.st_mode) && (!only_empty || st.st_size == 0);
  if (ours && entry.by_name) {
    // By name with no size recorded, any size is accepted.
    ours = !entry.size || st.st_size <= *entry.size;
  } else if (ours) {
    // No identity recorded: only an empty file owned by this process's effective user counts.
    ours = entry.identity ? is_recorded_entry(st, entry) : st.st_size == 0 && st.st_uid == ::geteuid();
  }
  if (!ours) return EEXIST;
  // Looked at once more by its handle: the name must still be the entry judged ours.
  if (!names_held_file(dir, name, st)) return EEXIST;
  return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
}

NameBack give_name_back(int dir, const std::string& aside, const NameBackTerms& terms) {
  UniqueFd held;
  struct stat st {};
  if (const int code = hold_regular_file(dir, aside, held, st); code != 0) {
    // Something else under the private name (a folder, a link) is not ours either.
    return {.code = code == ENOENT || code == ELOOP || code == EISDIR || code == EINVAL ? 0 : code};
  }
  // Empty answer: the file under the private name is no longer the one set aside, so it is left
  // alone.
  if (!is_recorded_entry(st, terms.entry)) return {};
  // A put back by link cut off after the link: the name is the file already.
  if (names_held_file(dir, terms.name, st)) {
    return {.code = ::unlinkat(dir, aside.c_str(), 0) == 0 ? 0 : errno, .name = terms.name};
  }
  return put_back(dir, aside, terms.name, terms.spare_name, Recorder(terms.ledger, EntryFolder::kSource));
}

int remove_own_copy(int dir, const std::string& name, const OwnEntry& entry, std::string_view expected_sha256,
                    const EntryLedger* ledger) {
  // O_NONBLOCK keeps a FIFO under the name from blocking the open.
  const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT || errno == ELOOP ? 0 : errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  // By name the size must match exactly here, where remove_own_entry only bounds it; a mismatch
  // answers 0 and the file stays.
  if (!is_recorded_entry(st, entry) || (entry.by_name && entry.size && st.st_size != *entry.size)) return 0;
  // A hash that differs or cannot be computed answers its code, and the file stays.
  if (const int code = hashes_to(fd.get(), expected_sha256); code != 0) return code;
  return remove_held_file(dir, name, fd.get(), st, {.rec = Recorder(ledger, EntryFolder::kSource)}).code;
}

}  // namespace quorvane
