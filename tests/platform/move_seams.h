// Scoped settings of the platform's test seams, undone when the scope ends.
#pragma once

#include <functional>
#include <string>

#include "platform/file_move.h"
#include "platform/folder_handles.h"

namespace quorvane::testing {

// While alive, the seam `Set` is as `on` says; it is off again when the scope ends.
template <void (*Set)(bool)>
class SeamOn {
 public:
  explicit SeamOn(bool on = true) { Set(on); }
  ~SeamOn() { Set(false); }
  SeamOn(const SeamOn&) = delete;
  SeamOn& operator=(const SeamOn&) = delete;
};

// Folders are opened by the walk one name at a time, as on a kernel without openat2.
using WithoutOpenat2 = SeamOn<pretend_openat2_missing>;
// Every move between folders is taken for one between two file systems.
using AcrossFileSystems = SeamOn<pretend_moves_cross_file_systems>;
// renameat2 counts as unsupported, so moves within one file system take linkat + unlinkat.
using WithoutRenameNoReplace = SeamOn<pretend_rename_no_replace_missing>;
// Links count as unsupported too, so a rename without renameat2 reserves its target.
using WithoutLinks = SeamOn<pretend_links_missing>;

// While alive, a copy's own lease is refused as with `code`.
class CopyLeaseRefused {
 public:
  explicit CopyLeaseRefused(int code) { pretend_copy_lease_refused(code); }
  ~CopyLeaseRefused() { pretend_copy_lease_refused(0); }
  CopyLeaseRefused(const CopyLeaseRefused&) = delete;
  CopyLeaseRefused& operator=(const CopyLeaseRefused&) = delete;
};

// While alive, `hook` runs right after each rename of a move, before the move checks its new name.
class AfterRename {
 public:
  explicit AfterRename(std::function<void(int dir, const std::string& name)> hook) { hook_after_rename(std::move(hook)); }
  ~AfterRename() { hook_after_rename({}); }
  AfterRename(const AfterRename&) = delete;
  AfterRename& operator=(const AfterRename&) = delete;
};

}  // namespace quorvane::testing
