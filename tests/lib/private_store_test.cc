// The store the program opens at start-up is its user's alone: the data folder 0700, the store
// and its log files 0600, from the first start on and after a scan has written to it.
#include "lib/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "database/queries.h"
#include "jobs/scan_job.h"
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

}  // namespace
}  // namespace quorvane
