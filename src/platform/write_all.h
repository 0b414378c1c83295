// Writing a whole buffer to a file descriptor.
#pragma once

#include <cstddef>

namespace quorvane {

// Writes all `size` bytes of `data` to `fd`, carrying on after an interruption or a short write.
// 0, or the errno of the failure; a write that makes no progress fails with EIO.
int write_all(int fd, const char* data, std::size_t size);

}  // namespace quorvane
