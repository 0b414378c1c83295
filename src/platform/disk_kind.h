// Which kind of disk a file or folder is on, as far as the moves trust what the disk shows of a
// file: its number, its permission bits, a second name made by a link.
#pragma once

#include <string_view>

namespace quorvane {

enum class DiskKind {
  kKeepsFiles,  // a kernel driver that keeps each file's number and bits (ext4, btrfs, xfs, tmpfs, …)
  kFat,         // FAT or exFAT through the kernel: numbers its files anew at each mount, makes bits up
  kNtfs,        // NTFS through the kernel: makes the bits up
  kUserSpace,   // served by a user-space driver, which may do both, and whose library may number a
                // link's new name apart
  kUnknown,     // its file system could not be asked
};

// The kind of the disk the open file or folder `fd` is on.
DiskKind disk_kind_of(int fd);

// The kind a mount table's type names ("ext4", "vfat", "fuseblk", "fuse.sshfs", …); kUnknown for
// none.
DiskKind disk_kind_named(std::string_view type);

// True where a device and inode number do not name a file for good (FAT, exFAT, a user-space
// driver), and where the kind cannot be told.
bool renumbers_files(DiskKind kind);

// True where the driver makes every file's permission bits up (FAT, exFAT, NTFS, a user-space
// driver).
bool makes_modes_up(DiskKind kind);

}  // namespace quorvane
