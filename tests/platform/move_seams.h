// Scoped settings of the platform's test seams, undone when the scope ends.
#pragma once

#include <functional>
#include <string>

#include "platform/file_move.h"
#include "platform/folder_handles.h"

namespace quorvane::testing {

// While alive, folders are opened by the walk one name at a time, as on a kernel without openat2.
class WithoutOpenat2 {
 public:
  explicit WithoutOpenat2(bool on = true) { pretend_openat2_missing(on); }
  ~WithoutOpenat2() { pretend_openat2_missing(false); }
  WithoutOpenat2(const WithoutOpenat2&) = delete;
  WithoutOpenat2& operator=(const WithoutOpenat2&) = delete;
};

// While alive, every move between folders is taken for one between two file systems.
class AcrossFileSystems {
 public:
  explicit AcrossFileSystems(bool on = true) { pretend_moves_cross_file_systems(on); }
  ~AcrossFileSystems() { pretend_moves_cross_file_systems(false); }
  AcrossFileSystems(const AcrossFileSystems&) = delete;
  AcrossFileSystems& operator=(const AcrossFileSystems&) = delete;
};

// While alive, renameat2 counts as unsupported, so moves within one file system take linkat + unlinkat.
class WithoutRenameNoReplace {
 public:
  explicit WithoutRenameNoReplace(bool on = true) { pretend_rename_no_replace_missing(on); }
  ~WithoutRenameNoReplace() { pretend_rename_no_replace_missing(false); }
  WithoutRenameNoReplace(const WithoutRenameNoReplace&) = delete;
  WithoutRenameNoReplace& operator=(const WithoutRenameNoReplace&) = delete;
};

// While alive, links count as unsupported too, so a rename without renameat2 reserves its target.
class WithoutLinks {
 public:
  explicit WithoutLinks(bool on = true) { pretend_links_missing(on); }
  ~WithoutLinks() { pretend_links_missing(false); }
  WithoutLinks(const WithoutLinks&) = delete;
  WithoutLinks& operator=(const WithoutLinks&) = delete;
};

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
