// Extended attributes and the POSIX access ACL of a file copied onto another file system.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace quorvane {

// Gives the open file `to` every extended attribute of the open file `from` that its file system
// accepts, the access ACL and the security ones included. An attribute the target cannot hold or
// we may not set (EOPNOTSUPP, EPERM, EACCES, EINVAL, E2BIG, ERANGE) is left out; when that attribute
// is the access ACL, `to` gets mode_without_acl(mode, acl) instead. An access ACL that `to` has
// but `from` lacks (inherited from its folder) is removed. `mode` is `from`'s permission bits,
// already set on `to`. Answers 0 or the errno of a read, or of a set that failed for another cause.
int copy_extended_attributes(int from, int to, mode_t mode);

// The permission bits that grant no one more than the access ACL `acl` (the attribute's binary
// form) does on a file with the bits `mode`: no class more than its entry gave it (the group its
// owning-group entry limited by the mask, not the mode's group bits, which are the mask), and no
// user or group that the ACL names more than its entry limited by the mask, whichever class it
// falls in without the ACL (a named user may be in the owning group or not; a named group's
// members outside it get the other bits). A denial stays a denial, at the cost of the classes it
// narrows. An ACL that cannot be read leaves only the owner's bits.
mode_t mode_without_acl(mode_t mode, std::string_view acl);

}  // namespace quorvane
