/*
 * Sorts a disk into a DiskKind, either by the magic number fstatfs reports for an open file or by
 * the type name a mount table gives; renumbers_files and makes_modes_up then answer yes or no for
 * a kind.
 */
#include "platform/disk_kind.h"

#include <linux/magic.h>
#include <sys/statfs.h>

namespace quorvane {

namespace {

constexpr unsigned long kNtfsMagic = 0x5346544e;   // the older kernel driver
constexpr unsigned long kNtfs3Magic = 0x7366746e;  // the newer one

}  // namespace

DiskKind disk_kind_of(int fd) {
  struct statfs fs {};
  // An unanswered fstatfs gives kUnknown, which renumbers_files counts as renumbering.
  if (::fstatfs(fd, &fs) != 0) return DiskKind::kUnknown;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
      return DiskKind::kFat;
    case kNtfsMagic:
    case kNtfs3Magic:
      return DiskKind::kNtfs;
    case FUSE_SUPER_MAGIC:
      return DiskKind::kUserSpace;
    default:
      // Any magic not listed counts as a disk that keeps numbers and bits.
      return DiskKind::kKeepsFiles;
  }
}

DiskKind disk_kind_named(std::string_view type) {
  if (type.empty()) return DiskKind::kUnknown;
  if (type == "vfat" || type == "msdos" || type == "exfat") return DiskKind::kFat;
  if (type == "ntfs" || type == "ntfs3") return DiskKind::kNtfs;
  // The "fuse." prefix matches subtypes such as "fuse.sshfs"; substr on a shorter name just yields
  // the whole name.
  if (type == "fuse" || type == "fuseblk" || type.substr(0, 5) == "fuse.") return DiskKind::kUserSpace;
  return DiskKind::kKeepsFiles;
}

bool renumbers_files(DiskKind kind) {
  return kind == DiskKind::kFat || kind == DiskKind::kUserSpace || kind == DiskKind::kUnknown;
}

bool makes_modes_up(DiskKind kind) {
  return kind == DiskKind::kFat || kind == DiskKind::kNtfs || kind == DiskKind::kUserSpace;
}

}  // namespace quorvane
