// Extended attributes and access ACLs as the tests set and compare them.
#pragma once

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace quorvane::testing {

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

// One entry of an ACL: its kind, permission bits (4 read, 2 write, 1 execute) and, for a named
// user or group, the id.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id = 0xffffffff;  // no id
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kNobody = 65534;

// The attribute form of an ACL: the version, then each entry, little-endian.
inline std::string acl_blob(std::initializer_list<AclEntry> entries, std::uint32_t version = 2) {
  std::string out;
  const auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(version, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

// user::rw- user:nobody:rw- group::r-- mask::rw- other::---: the mode's group bits (the mask)
// say read and write, the owning group may only read.
inline std::string nobody_may_write_acl() {
  return acl_blob({{kUserObj, 6}, {kUser, 6, kNobody}, {kGroupObj, 4}, {kMask, 6}, {kOther, 0}});
}

// Sets the attribute `name` of the file at `path`; 0 or the errno.
inline int set_attribute(const std::string& path, const char* name, std::string_view value) {
  return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

// Every extended attribute of the file at `path`, by name; none where its file system has none.
inline std::map<std::string, std::string> attributes_of(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[4096];
  const ssize_t size = ::listxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[4096];
    const ssize_t n = ::getxattr(path.c_str(), names + at, value, sizeof value);
    out[names + at] = n < 0 ? "(unreadable)" : std::string(value, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace quorvane::testing
