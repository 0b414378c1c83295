// Content hash of a file: SHA-256 as 64 lower-case hex digits.
#pragma once

#include <string>

#include "records/result.h"

namespace quorvane {

// SHA-256 of the whole content of the regular file at `path`, streamed in 64 KiB reads.
// Fails with "无法读取文件用于哈希计算：…" when it cannot be opened (a folder or FIFO included)
// and "计算哈希失败：…" when a read fails.
Result<std::string> sha256_file(const std::string& path);

}  // namespace quorvane
