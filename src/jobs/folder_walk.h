// A depth-first folder walk in the file system's own order that never follows or enters links
// and reports every folder or entry it cannot read instead of stopping.
#pragma once

#include <functional>
#include <string>

namespace quorvane {

struct WalkItem {
  enum class Kind {
    kError,        // a folder that cannot be opened or read, an entry whose type cannot be read, a loop
    kRegularFile,  // a regular file (never a link to one)
    kOther,        // the root itself, a folder, a link, a device...
  };
  Kind kind;
  std::string path;  // the root joined with the entry's names
  std::string name;  // the last component (empty for the root)
};

// Calls `visit` for the root and every entry below it (only the root's own entries unless
// `recursive`); stops early when `visit` returns false. Reads one folder at a time. A move's
// temporary copy and a source it set aside (is_move_temp_name) are never visited: neither is a
// document of the user's under its own name.
void walk_folder(const std::string& root, bool recursive, const std::function<bool(const WalkItem&)>& visit);

}  // namespace quorvane
