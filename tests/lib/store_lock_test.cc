// One program per store: the store file's own lock refuses a second program whatever path led it
// there (a link from another data folder, a hard link, a link to the folder) and whatever was
// removed beside the store, while the store's own locking goes on as before.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "database/queries.h"
#include "database/store.h"
#include "lib/startup.h"
#include "platform/errno_text.h"
#include "platform/instance_lock.h"
#include "support/holding_child.h"
#include "support/proc_locks.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::count_locks;
using testing::TempDir;

// Another program on `data_dir`: a child process that opens the store as start-up does and keeps
// it open until it ends, as a running program does; it answers '1' when the store was opened.
char open_store_as_start_up(const fs::path& data_dir) {
  static std::optional<Result<Database>> db;
  db.emplace(open_app_store(data_dir.string()));
  return db->ok() ? '1' : '0';
}

TEST(OneProgramPerStore, AStoreAnotherProgramHoldsIsRefusedWhateverPathLeadsThere) {
  TempDir home;
  const fs::path a = home.path() / "a" / "com.quorvane.desktop";
  const fs::path store = a / "quorvane.sqlite";
  testing::HoldingChild first([&] { return open_store_as_start_up(a); });
  ASSERT_EQ(first.answer(), '1');

  const fs::path linked = home.path() / "b" / "com.quorvane.desktop";
  fs::create_directories(linked);
  fs::create_symlink(store, linked / "quorvane.sqlite");
  const fs::path hard = home.path() / "c" / "com.quorvane.desktop";
  fs::create_directories(hard);
  fs::create_hard_link(store, hard / "quorvane.sqlite");
  const fs::path folder_link = home.path() / "d";
  fs::create_directory_symlink(a, folder_link);

  const struct {
    const char* what;
    fs::path data_dir;
    void (*before)(const fs::path& lock_file);
  } cases[] = {
      {"another data folder whose store is a link to it", linked, nullptr},
      {"another data folder whose store is a hard link to it", hard, nullptr},
      {"a link to its data folder", folder_link, nullptr},
      {"its data folder with the lock file removed", a, [](const fs::path& lock) { fs::remove(lock); }},
      {"its data folder with the lock file replaced",
       a,
       [](const fs::path& lock) {
         std::ofstream(lock.string() + ".new") << "";
         fs::rename(lock.string() + ".new", lock);
       }},
  };
  for (const auto& c : cases) {
    if (c.before) c.before(a / "quorvane.lock");
    Result<Database> second = open_app_store(c.data_dir.string());
    ASSERT_FALSE(second.ok()) << c.what;
    EXPECT_EQ(second.message(), kAlreadyRunning) << c.what;
    EXPECT_EQ(count_locks(store, "POSIX", ::getpid()), 0) << c.what << ": the store was opened";
  }

  // The lock goes with the program that held it.
  first.end();
  Result<Database> after = open_app_store(linked.string());
  EXPECT_TRUE(after.ok()) << after.message();
}

// A program in its last moment still holds its locks: a start meanwhile waits for them and opens the
// store once the program has ended, whichever of its locks it met.
TEST(OneProgramPerStore, AStartWhileTheProgramEndsOpensTheStoreOnceItHasEnded) {
  TempDir home;
  const fs::path a = home.path() / "a" / "com.quorvane.desktop";
  const fs::path linked = home.path() / "b" / "com.quorvane.desktop";
  fs::create_directories(linked);
  fs::create_symlink(a / "quorvane.sqlite", linked / "quorvane.sqlite");
  const struct {
    const char* what;
    fs::path first;  // the data folder of the ending program
    fs::path next;   // the data folder of the start
  } cases[] = {
      {"the same data folder: both locks", a, a},
      {"another data folder whose store is a link to it: the store's own lock", linked, a},
  };
  for (const auto& c : cases) {
    // Each case's start is a process of its own: a lock once held is kept for the process's life.
    testing::HoldingChild next([&] {
      testing::HoldingChild first([&] { return open_store_as_start_up(c.first); });
      if (first.answer() != '1') return 'f';
      std::thread ending([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        first.end();
      });
      Result<Database> db = open_app_store(c.next.string());
      ending.join();
      return db.ok() ? '1' : db.message() == kAlreadyRunning ? 'r' : '0';
    });
    EXPECT_EQ(next.answer(), '1') << c.what << " (f: the first did not open it, r: refused as running)";
  }
}

TEST(OneProgramPerStore, AStoreFileThatCannotBeLockedIsNotOpened) {
  TempDir home;
  const fs::path a = home.path() / "com.quorvane.desktop";
  fs::create_directories(a / "quorvane.sqlite");
  Result<Database> db = open_app_store(a.string());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.message(), "无法打开本地数据库：" + errno_text(EISDIR) + ": " + (a / "quorvane.sqlite").string());
}

// The program's lock lies beside the store's own and takes nothing from it: asking for it again by
// other paths, with the store open, leaves the store's locks as they were, and another connection
// still reads and writes the store.
TEST(OneProgramPerStore, TheStoreKeepsItsOwnLocks) {
  TempDir home;
  const fs::path a = home.path() / "com.quorvane.desktop";
  const fs::path store = a / "quorvane.sqlite";
  Result<Database> db = open_app_store(a.string());
  ASSERT_TRUE(db.ok()) << db.message();
  ASSERT_TRUE(load_workspaces(*db).ok());
  const int own = count_locks(store, "POSIX", ::getpid());
  ASSERT_GT(own, 0) << "the open store holds locks of its own";

  fs::create_symlink(store, home.path() / "link.sqlite");
  for (const fs::path& p : {store, home.path() / "link.sqlite"}) {
    Result<bool> again = hold_file_lock(p.string());
    ASSERT_TRUE(again.ok() && *again) << p;
  }
  EXPECT_EQ(count_locks(store, "POSIX", ::getpid()), own);

  const pid_t child = ::fork();
  if (child == 0) {
    Result<Database> other = open_database(store.string());
    const bool wrote = other.ok() && insert_workspace(*other, "W", "/w", false).ok();
    ::_exit(wrote ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another connection could not write";
  Result<std::vector<Workspace>> seen = load_workspaces(*db);
  ASSERT_TRUE(seen.ok()) << seen.message();
  EXPECT_EQ(seen->size(), 1u);
}

}  // namespace
}  // namespace quorvane
