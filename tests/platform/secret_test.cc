/*
 * Tests protecting and unprotecting secrets with a key file kept in the folder named by
 * QUORVANE_SECRET_DIR. The fixture points that variable at a folder two levels below a fresh
 * temporary folder, so the first protect_secret must make both levels and the key itself. The
 * cases check round trips, that stored text hides the plain text and carries the marker
 * is_protected_secret looks for, and that the key is a private 32-byte regular file made once and
 * reused. They also check that forked processes racing to make the key agree on one, and that
 * damaged text and unsound key files are refused without echoing the secret.
 */
#include "platform/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "env_guard.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;

class Secret : public ::testing::Test {
 protected:
  // protect_secret and unprotect_secret take the key folder from this variable at each call, so
  // changing it mid-test switches keys.
  void use_folder(const fs::path& folder) { env_.set("QUORVANE_SECRET_DIR", folder.string()); }
  void SetUp() override { use_folder(key_dir_); }

  // lstat reports a link's own mode rather than its target's. The mask 07777 drops the type bits
  // and keeps permission and special bits, so the result compares directly with 0600 or 0700.
  static mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // tmp_ is declared before key_dir_ and key_file_, so it is constructed first and their
  // initialisers can use its path.
  TempDir tmp_;
  // Does not exist yet, two levels below the temporary folder.
  const fs::path key_dir_ = tmp_.path() / "config" / "keys";
  const fs::path key_file_ = key_dir_ / "secret.key";
  EnvGuard env_;
};

TEST_F(Secret, RoundTripsAndHidesThePlainText) {
  // The cases are an ordinary key, the empty string, multibyte UTF-8 and a 5000-byte value. The
  // empty case skips the find check, since an empty string is found at position 0 of any text.
  const std::string cases[] = {"sk-test-1234567890abcdef", "", "密钥🔑 with spaces",
                               std::string(5000, 'k')};
  for (const std::string& plain : cases) {
    Result<std::string> stored = protect_secret(plain);
    ASSERT_TRUE(stored.ok()) << stored.message();
    EXPECT_TRUE(is_protected_secret(*stored));
    if (!plain.empty()) {
      EXPECT_EQ(stored->find(plain), std::string::npos);
    }
    Result<std::string> back = unprotect_secret(*stored);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, plain);
  }
  // A fresh nonce every time: the same key never gives the same text twice.
  EXPECT_NE(*protect_secret("same"), *protect_secret("same"));
}

TEST_F(Secret, MakesOnePrivateKeyFileAndKeepsUsingIt) {
  Result<std::string> first = protect_secret("sk-one");
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(mode_of(key_dir_), 0700u);
  EXPECT_EQ(mode_of(tmp_.path() / "config"), 0700u);
  EXPECT_EQ(mode_of(key_file_), 0600u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key_file_)));
  // Both new levels, config and keys, must come out 0700, and the key 0600, checked without
  // following links.
  EXPECT_EQ(fs::file_size(key_file_), 32u);
  const std::string key = read_file(key_file_);

  // Another folder gets its own random key: the first text does not open under it.
  const fs::path other = tmp_.path() / "other";
  use_folder(other);
  ASSERT_TRUE(protect_secret("sk-two").ok());
  EXPECT_NE(read_file(other / "secret.key"), key);
  EXPECT_FALSE(unprotect_secret(*first).ok());

  // Back to the first folder: its key is read from disk again, not replaced.
  use_folder(key_dir_);
  Result<std::string> back = unprotect_secret(*first);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, "sk-one");
  EXPECT_EQ(read_file(key_file_), key);
  // Exactly one entry in the key folder: nothing else is left beside secret.key.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_dir_), fs::directory_iterator()), 1);
}

TEST_F(Secret, RacingProcessesShareOneKey) {
  constexpr int kChildren = 8;
  std::vector<pid_t> pids;
  // Eight forked children call protect_secret on the same missing key folder. Each writes its
  // stored text to its own out file, or an empty one on failure, and exits 1 if it failed. The
  // parent then opens every text with the key on disk, which succeeds for all of them only if
  // every child encrypted with the one key that remained.
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Result<std::string> stored = protect_secret("sk-race");
      std::ofstream(tmp_.path() / ("out" + std::to_string(i))) << (stored.ok() ? *stored : "");
      ::_exit(stored.ok() ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kChildren; ++i) {
    Result<std::string> back =
        unprotect_secret(read_file(tmp_.path() / ("out" + std::to_string(i))));
    ASSERT_TRUE(back.ok()) << i << ": " << back.message();
    EXPECT_EQ(*back, "sk-race");
  }
  // No temporary files left behind by the losers.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_dir_), fs::directory_iterator()), 1);
}

TEST_F(Secret, RefusesDamagedText) {
  Result<std::string> good = protect_secret("sk-abcdef");
  ASSERT_TRUE(good.ok());
  // The marker runs up to and including the first colon; for "ab:xyz" it would be "ab:", so
  // flip(marker.size()) changes the first character after it.
  const std::string marker = good->substr(0, good->find(':') + 1);
  auto flip = [&](std::size_t pos) {
    std::string s = *good;
    s[pos] = s[pos] == 'A' ? 'B' : 'A';
    return s;
  };
  // Every damaged text still starts with the marker, so is_protected_secret accepts it and
  // unprotect_secret must reject it by its content. The damage is one changed character, four
  // characters cut or added, a space in place of the last character, the marker alone, or the
  // marker with four characters.
  const std::string cases[] = {
      flip(marker.size()),       // nonce
      flip(marker.size() + 20),  // ciphertext
      flip(good->size() - 5),    // tag (the last characters before the padding hold spare bits)
      good->substr(0, good->size() - 4),
      *good + "AAAA",
      good->substr(0, good->size() - 1) + " ",
      marker,
      marker + "AAAA",
  };
  for (const std::string& stored : cases) {
    ASSERT_TRUE(is_protected_secret(stored));
    Result<std::string> back = unprotect_secret(stored);
    ASSERT_FALSE(back.ok()) << stored;
    // The message must start with the fixed prefix shown and must not contain the secret.
    EXPECT_EQ(back.message().rfind("无法解密 API Key：", 0), 0u) << back.message();
    EXPECT_EQ(back.message().find("sk-abcdef"), std::string::npos);
  }
}

TEST_F(Secret, PlainTextIsNotProtected) {
  // Text without the exact marker, including one in the other case or with a leading space, is
  // neither protected nor openable.
  for (const char* plain : {"sk-abc", "", "QVSEC1:abc", " qvsec1:"}) {
    EXPECT_FALSE(is_protected_secret(plain)) << plain;
    EXPECT_FALSE(unprotect_secret(plain).ok()) << plain;
  }
  EXPECT_FALSE(fs::exists(key_dir_));  // nothing to open, so no key was made
}

// Each case plants one unsound entry at secret.key in its own folder: too short, readable by
// others, a link to a key of valid length, a folder, or a FIFO. protect_secret must fail with the
// fixed prefix, and the entry's type, read without following links, must stay the same, so the bad
// entry is neither replaced nor removed.
TEST_F(Secret, RefusesAnUnsoundKeyFileAndLeavesIt) {
  constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;
  auto write_key = [](const fs::path& f, const std::string& bytes, fs::perms perms) {
    std::ofstream(f) << bytes;
    fs::permissions(f, perms);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"short", [&](const fs::path& f) { write_key(f, "too short", kPrivate); }},
      {"readable by others",
       [&](const fs::path& f) {
         write_key(f, std::string(32, 'k'), kPrivate | fs::perms::others_read);
       }},
      {"symlink",
       [&](const fs::path& f) {
         write_key(f.parent_path() / "real.key", std::string(32, 'k'), kPrivate);
         fs::create_symlink(f.parent_path() / "real.key", f);
       }},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }},
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    use_folder(dir.path());
    const fs::path key_file = dir.path() / "secret.key";
    c.make(key_file);
    const auto before = fs::symlink_status(key_file).type();
    Result<std::string> stored = protect_secret("sk-abc");
    ASSERT_FALSE(stored.ok()) << c.name;
    EXPECT_EQ(stored.message().rfind("无法保护 API Key：", 0), 0u) << stored.message();
    EXPECT_EQ(fs::symlink_status(key_file).type(), before) << c.name;
  }
}

}  // namespace
}  // namespace quorvane
