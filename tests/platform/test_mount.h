// File systems mounted for one test, for moves that really cross from one to another.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/errno_text.h"

namespace quorvane::testing {

// A file system of `type` mounted on `path` for the life of this object, when the test may mount
// one; else mounted() is false and reason() says why.
class TestMount {
 public:
  TestMount(const std::string& path, const std::string& type, const std::string& options)
      : TestMount(type, path, type, 0, options, "a " + type) {}
  ~TestMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 protected:
  // Mounts `source` on `path` as mount(2) does; `what` names the mount in the reasons.
  TestMount(const std::string& source, const std::string& path, const std::string& type, unsigned long flags,
            const std::string& options, const std::string& what)
      : path_(path) {
    if (::geteuid() != 0) {
      reason_ = "mounting " + what + " needs root";
    } else if (::mount(source.c_str(), path.c_str(), type.empty() ? nullptr : type.c_str(), flags,
                       options.empty() ? nullptr : options.c_str()) != 0) {
      reason_ = "mounting " + what + " failed here: " + errno_text(errno);
    } else {
      mounted_ = true;
    }
  }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string reason_;
};

// A tmpfs of at most `size` bytes on `path`.
class TmpfsMount : public TestMount {
 public:
  explicit TmpfsMount(const std::string& path, const std::string& size = "16m")
      : TestMount(path, "tmpfs", "size=" + size + ",mode=0755") {}
};

// A tmpfs on `path` that the mount table says is served from `source` (an absolute path, which need
// not exist), as a disk read from a device or an image file is.
class TmpfsServedFrom : public TestMount {
 public:
  TmpfsServedFrom(const std::string& source, const std::string& path)
      : TestMount(source, path, "tmpfs", 0, "size=1m,mode=0755", "a tmpfs served from " + source) {}
};

// The folder `folder` mounted a second time, on `path`: one entry reached by two spellings.
class BindMount : public TestMount {
 public:
  BindMount(const std::string& folder, const std::string& path)
      : TestMount(folder, path, "", MS_BIND, "", "a folder a second time") {}
};

}  // namespace quorvane::testing
