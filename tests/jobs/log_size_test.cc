// The store's write-ahead log stays small: a first scan of many small files fits on a disk with
// little more room than the finished store needs, and leaves a short log behind.
#include <gtest/gtest.h>
#include <fstream>
#include <memory>
#include <string>

#include "database/queries.h"
#include "database/store.h"
#include "jobs/scan_job.h"
#include "platform/test_mount.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int kFiles = 10000;
constexpr std::uintmax_t kSmallLogBytes = 4u << 20;

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const std::uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

struct StoreSizes {
  std::uintmax_t store = 0, wal = 0, shm = 0;
  // The store with its whole log written into it: what the scan's data needs, however long a log
  // the job left.
  std::uintmax_t finished = 0;
};

// A first scan of `documents` with the store in `data_dir`; the sizes are read with the
// connection still open, as the running program holds it.
Result<StoreSizes> first_scan(const fs::path& data_dir, const fs::path& documents) {
  const fs::path db_path = data_dir / "quorvane.sqlite";
  Result<Database> db = open_database(db_path.string());
  if (!db.ok()) return error(db.message());
  auto state = std::make_shared<AppState>(data_dir.string(), std::move(db).value());
  std::string workspace_id;
  {
    Result<StoreGuard> guard = lock_database(*state);
    if (!guard.ok()) return error(guard.message());
    Result<Workspace> w = insert_workspace(guard->db(), "W", documents.string(), false);
    if (!w.ok()) return error(w.message());
    workspace_id = w->id;
  }
  Result<ScanResult> scanned = run_scan_job(state, {}, workspace_id);
  if (!scanned.ok()) return error(scanned.message());
  if (scanned->scanned != static_cast<std::uint64_t>(kFiles)) return error("scanned " + std::to_string(scanned->scanned));
  StoreSizes sizes{size_or_zero(db_path), size_or_zero(db_path.string() + "-wal"),
                   size_or_zero(db_path.string() + "-shm"), 0};
  Result<StoreGuard> guard = lock_database(*state);
  if (!guard.ok()) return error(guard.message());
  if (Status s = guard->db().execute("PRAGMA wal_checkpoint(TRUNCATE)"); !s.ok()) return error(s.message());
  sizes.finished = size_or_zero(db_path) + sizes.shm;
  return sizes;
}

TEST(LogSize, AFirstScanOfTenThousandSmallFilesNeedsAtMostTwiceTheFinishedStore) {
  TempDir tmp;
  const fs::path documents = tmp.path() / "documents";
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = documents / ("d" + std::to_string(i / 100)) / ("note-" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "meeting note " << i << " of the quarterly plan\n";
  }

  Result<StoreSizes> measured = first_scan(tmp.path() / "measure", documents);
  ASSERT_TRUE(measured.ok()) << measured.message();
  EXPECT_LE(measured->wal, kSmallLogBytes) << "the log after the scan";

  const std::uintmax_t room = 2 * measured->finished;
  fs::create_directories(tmp.path() / "small");
  testing::TmpfsMount disk((tmp.path() / "small").string(), std::to_string(room));
  if (!disk.mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here: " << disk.reason();
  Result<StoreSizes> tight = first_scan(tmp.path() / "small" / "data", documents);
  ASSERT_TRUE(tight.ok()) << tight.message() << " (room " << room << " bytes, finished store "
                          << measured->finished << ")";
  EXPECT_LE(tight->wal, kSmallLogBytes);
}

}  // namespace
}  // namespace quorvane
