// One running program per data folder and per store: exclusive advisory locks held until the
// process ends.
#pragma once

#include <string>

#include "records/result.h"

namespace quorvane {

// Takes an exclusive lock on the file at `path` (created 0600 when missing, never removed) and
// keeps it until the process ends; the kernel drops it when the process dies, however it dies.
// True when this process holds it (a second call for the same path in the same process is true
// again), false when another process does. The failure text is strerror alone.
Result<bool> hold_process_lock(const std::string& path);

// Takes an exclusive lock on the existing regular file that `path` leads to (links followed) and
// keeps it until the process ends. The lock belongs to the file itself, not to a name: every path
// that reaches the file (a link, a hard link, a link to a folder above it) meets it, and nothing a
// user removes or renames beside it takes it away. It is a record lock on one byte far past any
// size the store can reach, so it never meets the store's own locks, and it is tied to the open
// file, so other descriptors of the file opened and closed elsewhere in the process leave it held.
// Every descriptor opened here stays open until the process ends: closing any descriptor of a file
// would drop the record locks this process holds on it through the store's own connection; so a
// file another process held the lock of is asked again through the same descriptor, not a new one.
// True when this process holds it (again for a file it already holds, by whatever path), false
// when another process does. The failure text is strerror alone (that of EINVAL for an entry that
// is neither a folder nor a regular file).
Result<bool> hold_file_lock(const std::string& path);

}  // namespace quorvane
