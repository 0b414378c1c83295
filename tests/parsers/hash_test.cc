/*
 * Checks sha256_file on files written into a temporary directory: exact hex digests for three
 * contents, and failed results for a missing path, a directory and a FIFO, each message being one
 * fixed prefix followed by the cause.
 */
#include "parsers/hash.h"

#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::TempDir;

TEST(Sha256File, KnownDigests) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Many full 64 KiB reads and a partial last one.
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The post-increment names the files f0, f1 and f2, so each case hashes a fresh file.
    const auto path = dir.write("f" + std::to_string(n++), c.content);
    auto digest = sha256_file(path.string());
    // ASSERT ends the test on failure, so *digest is read only from a result that holds one.
    ASSERT_TRUE(digest.ok()) << digest.message();
    EXPECT_EQ(*digest, c.digest) << c.content.size() << " bytes";
  }
}

TEST(Sha256File, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string fifo = (dir.path() / "pipe").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string cause;
  };
  // Causes from strerror match the platform's wording for each errno; the FIFO case has fixed text
  // instead.
  const Case cases[] = {
      {(dir.path() / "missing").string(), strerror(ENOENT)},
      {dir.path().string(), strerror(EISDIR)},
      // A FIFO without a writer must neither block nor be read.
      {fifo, "Not a regular file"},
  };
  for (const Case& c : cases) {
    auto digest = sha256_file(c.path);
    ASSERT_FALSE(digest.ok()) << c.path;
    EXPECT_EQ(digest.message(), "无法读取文件用于哈希计算：" + c.cause);
  }
}

}  // namespace
}  // namespace quorvane
