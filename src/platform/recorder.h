// The ledger as one folder of a move sees it: each entry the move makes there recorded before it
// exists, and forgotten only once it is gone or has become the moved file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/entry_ledger.h"

namespace quorvane::moves {

// The ledger as one folder of a move sees it; without a ledger every record is a no-op.
class Recorder {
 public:
  Recorder(const EntryLedger* ledger, EntryFolder folder) : ledger_(ledger), folder_(folder) {}

  // `identity` where the entry is a file that exists already; `size` its size as made.
  bool before_create(const std::string& name, EntryKind kind, const struct stat* identity,
                     std::optional<std::int64_t> size, const std::string& set_aside_from = {}) const {
    if (ledger_ == nullptr || !ledger_->before_create) return true;
    NewEntry entry{folder_, name, kind, std::nullopt, set_aside_from, size};
    if (identity != nullptr) entry.identity = EntryIdentity{identity->st_dev, identity->st_ino};
    return ledger_->before_create(entry);
  }
  bool created(const std::string& name, EntryKind kind, const struct stat& st) const {
    if (ledger_ == nullptr || !ledger_->created) return true;
    return ledger_->created(folder_, name, kind, {st.st_dev, st.st_ino});
  }
  // False where nothing would settle the source later: the move settles it itself.
  bool settles_later() const { return ledger_ != nullptr && ledger_->settling; }
  bool settling(const std::string& aside, const AsideState& state, const std::string& copy_name) const {
    return !settles_later() || ledger_->settling(aside, state, copy_name);
  }
  void forget(const std::string& name, EntryKind kind) const {
    if (ledger_ != nullptr && ledger_->forget) ledger_->forget(folder_, name, kind);
  }
  // Removes `name` of `dir`, an entry of ours, and forgets it once it is gone: one whose unlink
  // failed stays recorded for a sweep.
  void remove(int dir, const std::string& name, EntryKind kind) const {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) forget(name, kind);
  }
  // The same ledger for the move's other folder.
  Recorder in(EntryFolder folder) const { return {ledger_, folder}; }

 private:
  const EntryLedger* ledger_;
  EntryFolder folder_;
};

}  // namespace quorvane::moves
