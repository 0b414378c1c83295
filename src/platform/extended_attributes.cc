#include "platform/extended_attributes.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace quorvane {

namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";

// The binary form of an ACL attribute: a 4-byte version, then 8-byte entries (tag, permissions,
// id), all little-endian.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kAclHeaderBytes = 4;
constexpr std::size_t kAclEntryBytes = 8;
constexpr std::uint16_t kAclUserObj = 0x01;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;

// Tries before giving up on a list or value that keeps growing between its size and its read.
constexpr int kReadTries = 8;

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The target cannot hold this attribute, or we may not set it: left out, not a failure.
bool cannot_hold(int code) {
  // A disk served by a user-space driver may answer that it has no such call at all.
  return code == EOPNOTSUPP || code == ENOSYS || code == EPERM || code == EACCES || code == EINVAL || code == E2BIG ||
         code == ERANGE;
}

// Reads what `query(nullptr, 0)` sizes and `query(buffer, size)` fills, trying again when it grew
// in between. Answers 0 or the errno.
template <typename Query>
int read_sized(std::string& out, Query query) {
  for (int i = 0; i < kReadTries; ++i) {
    const ssize_t size = query(nullptr, 0);
    if (size < 0) return errno;
    out.resize(static_cast<std::size_t>(size));
    // A read into no room would answer a size again.
    if (size == 0) return 0;
    const ssize_t got = query(out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
  return ERANGE;
}

}  // namespace

mode_t mode_without_acl(mode_t mode, std::string_view acl) {
  const bool readable = acl.size() >= kAclHeaderBytes && (acl.size() - kAclHeaderBytes) % kAclEntryBytes == 0 &&
                        little_endian(acl, 0, 4) == kAclVersion;
  // An ACL that cannot be read may deny anyone: only the owner keeps its rights.
  if (!readable) return mode & S_IRWXU;
  unsigned owner = (mode >> 6) & 07, group = 07, other = mode & 07, mask = 07;
  for (std::size_t at = kAclHeaderBytes; at < acl.size(); at += kAclEntryBytes) {
    if (little_endian(acl, at, 2) == kAclMask) mask = little_endian(acl, at + 2, 2) & 07;
  }
  for (std::size_t at = kAclHeaderBytes; at < acl.size(); at += kAclEntryBytes) {
    const std::uint32_t tag = little_endian(acl, at, 2);
    const unsigned perm = little_endian(acl, at + 2, 2) & 07;
    switch (tag) {
      case kAclUserObj:
        owner &= perm;
        break;
      case kAclGroupObj:
        group &= perm & mask;
        break;
      case kAclOther:
        other &= perm;
        break;
      case kAclUser:
        // A named user gets the other bits, or the group bits should it belong to the owning
        // group, which the file does not tell.
        group &= perm & mask;
        other &= perm & mask;
        break;
      case kAclGroup:
        // A member of a named group outside the owning group gets the other bits.
        other &= perm & mask;
        break;
      default:
        break;
    }
  }
  return (mode & ~static_cast<mode_t>(0777)) | static_cast<mode_t>((owner << 6) | (group << 3) | other);
}

int copy_extended_attributes(int from, int to, mode_t mode) {
  std::string names;
  if (const int code = read_sized(names, [from](char* buf, std::size_t size) { return ::flistxattr(from, buf, size); });
      code != 0) {
    // A source file system without attributes has none to copy.
    if (code != EOPNOTSUPP && code != ENOSYS) return code;
    names.clear();
  }
  bool acl_kept = false;
  std::optional<std::string> refused_acl;
  std::string value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    const int read = read_sized(value, [from, name](char* buf, std::size_t size) {
      return ::fgetxattr(from, name, buf, size);
    });
    if (read == ENODATA) continue;  // removed since it was listed
    if (read != 0) return read;
    const bool acl = std::strcmp(name, kAccessAcl) == 0;
    if (::fsetxattr(to, name, value.data(), value.size(), 0) == 0) {
      acl_kept = acl_kept || acl;
      continue;
    }
    const int code = errno;
    if (!cannot_hold(code)) return code;
    if (acl) refused_acl = value;
  }
  if (acl_kept) return 0;
  // No access ACL but the source's own: one inherited from the target's folder could grant more.
  if (::fremovexattr(to, kAccessAcl) != 0) {
    const int code = errno;
    if (code != ENODATA && !cannot_hold(code)) return code;
  }
  // A disk that holds no ACL may hold no permission bits either.
  if (refused_acl && ::fchmod(to, mode_without_acl(mode, *refused_acl)) != 0 && !cannot_hold(errno)) return errno;
  return 0;
}

}  // namespace quorvane
