// One program per store: the store file's own lock refuses a second program whatever path led it
// there (a link from another data folder, a hard link, a link to the folder) and whatever was
// removed beside the store, while the store's own locking goes on as before.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "database/queries.h"
#include "database/store.h"
#include "lib/startup.h"
#include "platform/errno_text.h"
#include "platform/instance_lock.h"
#include "support/proc_locks.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::count_locks;
using testing::TempDir;

// Another program on `data_dir`: a child process that opens the store as start-up does and keeps
// it open until this object ends.
class OtherProgram {
 public:
  explicit OtherProgram(const fs::path& data_dir) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      Result<Database> db = open_app_store(data_dir.string());
      const char answer = db.ok() ? '1' : '0';
      (void)!::write(ready[1], &answer, 1);
      char ignored;
      (void)!::read(done[0], &ignored, 1);  // until the test ends it
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char answer = '0';
    opened_ = ::read(ready[0], &answer, 1) == 1 && answer == '1';
    ::close(ready[0]);
  }
  ~OtherProgram() { end(); }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  bool opened() const { return opened_; }
  void end() {
    if (pid_ <= 0) return;
    ::close(done_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool opened_ = false;
};

TEST(OneProgramPerStore, AStoreAnotherProgramHoldsIsRefusedWhateverPathLeadsThere) {
  TempDir home;
  const fs::path a = home.path() / "a" / "com.quorvane.desktop";
  const fs::path store = a / "quorvane.sqlite";
  OtherProgram first(a);
  ASSERT_TRUE(first.opened());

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
