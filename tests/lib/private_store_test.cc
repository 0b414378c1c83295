// The store the program opens at start-up is its user's alone: the data folder 0700, the store
// and its log files 0600, from the first start on and after a scan has written to it.
#include "lib/startup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "database/queries.h"
#include "jobs/scan_job.h"
#include "platform/errno_text.h"
#include "state/app_state.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::TempDir;
using testing::UmaskGuard;

struct StoreModes {
  int folder, store, wal, shm;
};

StoreModes modes_in(const fs::path& data_dir) {
  const fs::path store = data_dir / "quorvane.sqlite";
  return {file_mode(data_dir), file_mode(store), file_mode(store.string() + "-wal"),
          file_mode(store.string() + "-shm")};
}

void expect_private(const StoreModes& m, const char* when) {
  EXPECT_EQ(m.folder, 0700) << when;
  EXPECT_EQ(m.store, 0600) << when;
  EXPECT_EQ(m.wal, 0600) << when;
  EXPECT_EQ(m.shm, 0600) << when;
}

// Indexes a folder of one document through the scan job, so the store and its log are written.
void scan_one_document(const SharedAppState& state, const fs::path& documents) {
  std::string workspace_id;
  {
    Result<StoreGuard> guard = lock_database(*state);
    ASSERT_TRUE(guard.ok()) << guard.message();
    Result<Workspace> w = insert_workspace(guard->db(), "W", documents.string(), false);
    ASSERT_TRUE(w.ok()) << w.message();
    workspace_id = w->id;
  }
  Result<ScanResult> scanned = run_scan_job(state, {}, workspace_id);
  ASSERT_TRUE(scanned.ok()) << scanned.message();
  EXPECT_EQ(scanned->files.size(), 1u);
}

TEST(PrivateStore, FirstStartMakesFolderAndStoreOwnerOnlyWhateverTheUmask) {
  TempDir home;
  const fs::path documents = home.path() / "documents";
  home.write("documents/plan.txt", "project plan");
  // The parents do not exist yet either, as for a user who never ran the program.
  const fs::path data_dir = home.path() / "data" / "share" / "com.quorvane.desktop";
  UmaskGuard no_mask(0);
  Result<Database> db = open_app_store(data_dir.string());
  ASSERT_TRUE(db.ok()) << db.message();
  expect_private(modes_in(data_dir), "after the first start");
  EXPECT_EQ(file_mode(data_dir.parent_path()), 0700);

  // The log files live as long as the connection: the modes are read while it is open.
  auto state = std::make_shared<AppState>(data_dir.string(), std::move(db).value());
  scan_one_document(state, documents);
  expect_private(modes_in(data_dir), "after a scan");
}

TEST(PrivateStore, AFolderAndStoreLeftWiderByAnEarlierRunAreNarrowedAtStart) {
  TempDir home;
  const fs::path data_dir = home.path() / "com.quorvane.desktop";
  const fs::path store = data_dir / "quorvane.sqlite";
  const fs::path logs[] = {store.string() + "-wal", store.string() + "-shm"};
  UmaskGuard no_mask(0);
  {
    // An earlier run's connection, still holding its log files, and everything readable to all.
    Result<Database> earlier = open_app_store(data_dir.string());
    ASSERT_TRUE(earlier.ok()) << earlier.message();
    ASSERT_TRUE(earlier->execute("INSERT INTO workspaces(id,name,naming_template,created_at) "
                                 "VALUES('w','n','t','c')")
                    .ok());
    for (const fs::path& p : {store, logs[0], logs[1]}) ASSERT_EQ(::chmod(p.c_str(), 0644), 0) << p;
    ASSERT_EQ(::chmod(data_dir.c_str(), 0755), 0);
    Result<Database> next = open_app_store(data_dir.string());
    ASSERT_TRUE(next.ok()) << next.message();
    expect_private(modes_in(data_dir), "with the log files of the earlier run");
  }
  // Closed: the log files are gone, and the library makes them anew with the store's mode, so the
  // store must be narrowed before it is opened.
  ASSERT_FALSE(fs::exists(logs[0]));
  ASSERT_EQ(::chmod(data_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(store.c_str(), 0666), 0);
  Result<Database> db = open_app_store(data_dir.string());
  ASSERT_TRUE(db.ok()) << db.message();
  expect_private(modes_in(data_dir), "after the next start");
  Result<std::vector<Workspace>> kept = load_workspaces(*db);
  ASSERT_TRUE(kept.ok()) << kept.message();
  EXPECT_EQ(kept->size(), 1u) << "narrowing keeps what the store holds";
}

TEST(PrivateStore, AStoreReachedThroughALinkIsNarrowedWhereItLies) {
  TempDir home;
  const fs::path data_dir = home.path() / "com.quorvane.desktop";
  const fs::path elsewhere = home.path() / "other-disk" / "moved.sqlite";
  fs::create_directories(data_dir);
  fs::create_directories(elsewhere.parent_path());
  UmaskGuard no_mask(0);
  {
    // A store moved to another disk by its user, left world-readable by the copy.
    Result<Database> earlier = open_app_store(home.path().string() + "/first");
    ASSERT_TRUE(earlier.ok()) << earlier.message();
  }
  fs::rename(home.path() / "first" / "quorvane.sqlite", elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  fs::create_symlink(elsewhere, data_dir / "quorvane.sqlite");

  Result<Database> db = open_app_store(data_dir.string());
  ASSERT_TRUE(db.ok()) << db.message();
  auto state = std::make_shared<AppState>(data_dir.string(), std::move(db).value());
  home.write("documents/plan.txt", "project plan");
  scan_one_document(state, home.path() / "documents");
  EXPECT_EQ(file_mode(elsewhere), 0600);
  EXPECT_EQ(file_mode(elsewhere.string() + "-wal"), 0600) << "the log lies beside the file the link names";
  EXPECT_EQ(file_mode(elsewhere.string() + "-shm"), 0600);
}

TEST(PrivateStore, ADanglingLinkAndAFolderOfAnotherUserAreRefused) {
  TempDir home;
  const fs::path data_dir = home.path() / "com.quorvane.desktop";
  const fs::path store = data_dir / "quorvane.sqlite";
  const fs::path missing = home.path() / "other-disk" / "quorvane.sqlite";
  fs::create_directories(data_dir);
  fs::create_directories(missing.parent_path());
  fs::create_symlink(missing, store);
  Result<Database> dangling = open_app_store(data_dir.string());
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.message(), "本地数据库不可用：" + store.string() + " 是无法解析的链接：" + errno_text(ENOENT));
  EXPECT_FALSE(fs::exists(missing)) << "the link was not followed into a new file";

  const fs::path foreign = home.path() / "foreign";
  fs::create_directories(foreign);
  if (::chown(foreign.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a folder to another user here";
  Result<Database> refused = open_app_store(foreign.string());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "应用数据目录不属于当前用户：" + foreign.string());
  EXPECT_FALSE(fs::exists(foreign / "quorvane.sqlite"));
  EXPECT_FALSE(fs::exists(foreign / "quorvane.lock"));
}

TEST(PrivateStore, AFolderAnotherProgramHoldsIsRefusedBeforeTheStoreIsOpened) {
  TempDir home;
  const fs::path data_dir = home.path() / "com.quorvane.desktop";
  fs::create_directories(data_dir);
  const int other = ::open((data_dir / "quorvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  Result<Database> refused = open_app_store(data_dir.string());
  ::close(other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), kAlreadyRunning);
  EXPECT_FALSE(fs::exists(data_dir / "quorvane.sqlite"));
}

}  // namespace
}  // namespace quorvane
