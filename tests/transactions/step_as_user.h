// A transaction's step run as a normal desktop user: on a store connection of its own, in a forked
// child that drops to the user's uid (or here as root, for the cases that compare the two), under
// the umask a case sets.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "database/store.h"
#include "records/records.h"
#include "support/as_user.h"

namespace quorvane::testing {

// Gives the whole of `path` to `uid`:`gid`, as a folder the user made.
inline void give_tree(const std::filesystem::path& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }
}

using TransactionStep = std::function<Result<TransactionResult>(Database&)>;

// Runs steps on the store at `db_path` as kDesktopUser, or with `as_root` in this process as root;
// with `umask`, under it.
class StepAsUser {
 public:
  explicit StepAsUser(std::string db_path, bool as_root = false, std::optional<mode_t> umask = std::nullopt)
      : db_path_(std::move(db_path)), as_root_(as_root), umask_(umask) {}

  // 0 when `step` answered `expected` (its message, or its error's), else 1 with the answer on
  // stderr; 2 when the store did not open; nothing when the child could not drop to the user.
  std::optional<int> operator()(const TransactionStep& step, const std::string& expected) const {
    return run(step, expected);
  }
  // As above, 0 when `step` succeeded.
  std::optional<int> operator()(const TransactionStep& step) const { return run(step, std::nullopt); }

 private:
  std::optional<int> run(const TransactionStep& step, const std::optional<std::string>& expected) const {
    const auto body = [&] {
      const std::optional<mode_t> old = umask_ ? std::optional<mode_t>(::umask(*umask_)) : std::nullopt;
      int answer = 2;
      if (Result<Database> db = open_database(db_path_); db.ok()) {
        Result<TransactionResult> r = step(*db);
        const std::string said = r.ok() ? r->message : r.message();
        const bool as_expected = expected ? said == *expected : r.ok();
        if (!as_expected) std::fprintf(stderr, "answered: %s\n", said.c_str());
        answer = as_expected ? 0 : 1;
      }
      if (old) ::umask(*old);
      return answer;
    };
    return as_root_ ? std::optional<int>(body()) : run_as_user(kDesktopUser, body);
  }

  std::string db_path_;
  bool as_root_;
  std::optional<mode_t> umask_;
};

}  // namespace quorvane::testing
