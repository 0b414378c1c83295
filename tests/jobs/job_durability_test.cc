// The jobs' relaxed commits: confined to their own sections, and safe against a killed process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "database/queries.h"
#include "database/store.h"
#include "jobs/analysis_job.h"
#include "jobs/scan_job.h"
#include "parsers/hash.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::StoreFixture;
using testing::TempDir;

constexpr std::int64_t kFull = 2;
// SQLite's default wal_autocheckpoint, in pages; a job that changes it must put it back.
constexpr std::int64_t kDefaultCheckpointPages = 1000;

// A job's message; empty when it succeeded.
template <class R>
std::string message_of(const R& result) {
  // Lets a test compare a job's result with "" for success.
  return result.ok() ? std::string() : result.message();
}

std::int64_t pragma_of(Database& db, const char* sql) {
  Result<Statement> s = Statement::prepare(db, sql);
  EXPECT_TRUE(s.ok() && *s->step());
  return *s->column_int64(0);
}

std::int64_t synchronous_of(Database& db) { return pragma_of(db, "PRAGMA synchronous"); }

// Whatever ends a job (success, cancellation or a failed write), the connection must afterwards be
// back at synchronous FULL and the default checkpoint, with no statements left alive.
TEST(JobDurability, EveryOtherStatementStillCommitsWithFull) {
  StoreFixture store;
  TempDir folder;
  std::string ws;
  {
    auto guard = store.lock();
    ws = insert_workspace(guard.db(), "W", folder.path().string(), false)->id;
    // The baseline before any job has run.
    EXPECT_EQ(synchronous_of(guard.db()), kFull);
  }
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) folder.write(name, name);
  // Its content equals a.txt's, so the scan finds a duplicate and writes duplicate_of, which
  // block_duplicates later stops.
  folder.write("twin_of_a.txt", "a.txt");  // a duplicate mark to write
  auto state = store.state;
  // Cancels at the first progress event, so each cancelled job reports one file done.
  AppHandle cancel_on_first{[state](const std::string&, const std::string&) { state->cancelFlag.store(true); }};
  const std::string block_analyses =
      "CREATE TRIGGER block_analyses BEFORE INSERT ON analysis_results BEGIN SELECT RAISE(ABORT,'blocked'); END";
  const std::string block_duplicates =
      "CREATE TRIGGER block_duplicates BEFORE UPDATE OF duplicate_of ON files BEGIN SELECT RAISE(ABORT,'blocked'); END";

  const struct {
    const char* what;
    std::function<std::string()> run;  // the job's message, empty on success
  } runs[] = {
      {"a scan", [&] { return message_of(run_scan_job(state, AppHandle{}, ws)); }},
      {"an analysis", [&] { return message_of(run_analysis_job(state, AppHandle{}, ws, std::nullopt)); }},
      {"a cancelled scan", [&] { return message_of(run_scan_job(state, cancel_on_first, ws)); }},
      {"a cancelled analysis", [&] { return message_of(run_analysis_job(state, cancel_on_first, ws, std::nullopt)); }},
      {"an analysis failing inside its store section",
       [&] {
         // Marks the files unanalysed and clears their results so the analysis has work again,
         // then blocks its analysis inserts.
         store.exec("UPDATE files SET status='unanalysed'");
         store.exec("DELETE FROM analysis_results");
         store.exec(block_analyses);
         return message_of(run_analysis_job(state, AppHandle{}, ws, std::nullopt));
       }},
      {"a scan failing in its duplicates pass",
       [&] {
         // Lifts the analysis block, clears the duplicate marks so the scan must write them again,
         // and blocks that write.
         store.exec("DROP TRIGGER block_analyses");
         store.exec("UPDATE files SET duplicate_of=NULL");
         store.exec(block_duplicates);
         return message_of(run_scan_job(state, AppHandle{}, ws));
       }},
  };
  // Messages in the same order as runs.
  const char* expected[] = {"", "", "扫描已取消；已索引 1 个文件。", "分析已取消；已完成 1 个文件。", "blocked", "blocked"};
  // The runs share one store and go in order; each relies on the state the one before it left.
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE(runs[i].what);
    EXPECT_EQ(runs[i].run(), expected[i]);
    auto guard = store.lock();
    EXPECT_EQ(synchronous_of(guard.db()), kFull);
    EXPECT_EQ(pragma_of(guard.db(), "PRAGMA wal_autocheckpoint"), kDefaultCheckpointPages);
    // The statements the job kept for its run are finalised before it answers.
    EXPECT_EQ(sqlite3_next_stmt(guard.db().handle(), nullptr), nullptr);
  }
}

// A child process scans 2,000 small files and is killed part-way: every row it committed is
// still there, the store opens cleanly, and a rescan gives the complete index.
TEST(JobDurability, AScanKilledPartWayLosesNothingItCommitted) {
  TempDir dir;
  const fs::path folder = dir.path() / "folder";
  const std::string db_path = (dir.path() / "data" / "quorvane.sqlite").string();
  std::map<std::string, std::string> expected;  // path -> hash
  for (int i = 0; i < 2000; ++i) {
    // 2,000 files spread over ten subfolders, with lengths varying by i % 97.
    const fs::path path = folder / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "file " << i << std::string(static_cast<std::size_t>(i % 97), 'x');
    // Expected hashes are computed before the scan, keyed by path.
    expected[path.string()] = *sha256_file(path.string());
  }
  std::string ws;
  {
    Result<Database> db = open_database(db_path);
    ASSERT_TRUE(db.ok()) << db.message();
    ws = insert_workspace(*db, "W", folder.string(), false)->id;
  }  // closed before the fork: the child opens its own connection

  // The child signals on the event whose current is 300; the trailing comma stops the match on a
  // longer number that starts with 300.
  constexpr int kSignalAt = 300;
  // The child writes one byte into the pipe; the parent blocks reading it, so the kill waits for
  // that point.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child opens its own connection and state; _exit skips destructors and exit handlers.
  if (child == 0) {
    close(ready[0]);
    Result<Database> db = open_database(db_path);
    if (!db.ok()) _exit(2);
    auto state = std::make_shared<AppState>((dir.path() / "data").string(), std::move(db).value());
    AppHandle tell{[&](const std::string&, const std::string& payload) {
      if (payload.find("\"current\":" + std::to_string(kSignalAt) + ",") != std::string::npos) {
        (void)!write(ready[1], "x", 1);
      }
    }};
    (void)run_scan_job(state, tell, ws);
    _exit(0);  // not reached when the kill lands in time; either way nothing runs at exit
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // SIGKILL lets nothing in the child clean up, like a crash in the middle of the scan.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(ready[0]);
  // If the scan had finished first, the rest of the test would not exercise a kill.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the scan ended before the kill";

  // Reopening must succeed on a store whose last writer was killed.
  Result<Database> db = open_database(db_path);
  ASSERT_TRUE(db.ok()) << db.message();
  auto state = std::make_shared<AppState>((dir.path() / "data").string(), std::move(db).value());
  {
    Result<StoreGuard> guard = lock_database(*state);
    Result<Statement> check = Statement::prepare(guard->db(), "PRAGMA integrity_check");
    ASSERT_TRUE(check.ok() && *check->step());
    EXPECT_EQ(*check->column_text(0), "ok");
    Result<Statement> count = Statement::prepare(guard->db(), "SELECT COUNT(*) FROM files");
    ASSERT_TRUE(count.ok() && *count->step());
    // Rows covered by event 300 are expected to have been committed before it was sent.
    EXPECT_GE(*count->column_int64(0), kSignalAt);  // committed before the signal, so kept
    EXPECT_EQ(synchronous_of(guard->db()), kFull);
  }

  // A full rescan must fill in the rest: every path with its expected hash, no warnings, no
  // duplicate marks, no status other than unanalysed.
  Result<ScanResult> rescan = run_scan_job(state, AppHandle{}, ws);
  ASSERT_TRUE(rescan.ok()) << rescan.message();
  EXPECT_TRUE(rescan->warnings.empty());
  std::map<std::string, std::string> indexed;
  for (const FileRecord& f : rescan->files) {
    indexed[f.path] = f.sha256;
    EXPECT_EQ(f.status, "unanalysed");
    EXPECT_EQ(f.duplicateOf, std::nullopt);
    EXPECT_EQ(f.name, fs::path(f.path).filename().string());
  }
  EXPECT_EQ(indexed, expected);
}

// A file's analysis and the status it implies are written together: a failure of either statement
// leaves neither for that file, while the files stored before it keep both.
TEST(JobDurability, AFileAnalysisAndItsStatusCommitTogether) {
  const struct {
    const char* what;
    const char* trigger;
  } cases[] = {
      {"the analysis row fails",
       "CREATE TRIGGER block BEFORE INSERT ON analysis_results WHEN NEW.file_id=(SELECT id FROM files WHERE "
       "name='b.txt') BEGIN SELECT RAISE(ABORT,'blocked'); END"},
      {"the status fails",
       "CREATE TRIGGER block BEFORE UPDATE OF status ON files WHEN NEW.name='b.txt' BEGIN SELECT "
       "RAISE(ABORT,'blocked'); END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreFixture store;
    TempDir folder;
    std::string ws;
    {
      auto guard = store.lock();
      ws = insert_workspace(guard.db(), "W", folder.path().string(), false)->id;
    }
    folder.write("a.txt", "first");
    folder.write("b.txt", "second");
    // Indexes both files before the trigger is added.
    ASSERT_EQ(message_of(run_scan_job(store.state, AppHandle{}, ws)), "");
    store.exec(c.trigger);

    // a.txt is stored first; b.txt's failure ends the run with the trigger's message.
    EXPECT_EQ(message_of(run_analysis_job(store.state, AppHandle{}, ws, std::nullopt)), "blocked");
    auto guard = store.lock();
    // Lists each file, sorted by name, as name:status:has-analysis; a.txt keeps both writes, b.txt
    // has neither.
    EXPECT_EQ(*query_single_text(guard.db(), "SELECT group_concat(f.name||':'||f.status||':'||(a.file_id IS NOT NULL),"
                                             "' ') FROM (SELECT * FROM files ORDER BY name) f LEFT JOIN "
                                             "analysis_results a ON a.file_id=f.id WHERE f.workspace_id=?1",
                                 ws),
              "a.txt:suggested:1 b.txt:unanalysed:0");
    // The failed file's writes left no transaction open, and synchronous is back at FULL.
    EXPECT_NE(sqlite3_get_autocommit(guard.db().handle()), 0);
    EXPECT_EQ(synchronous_of(guard.db()), kFull);
  }
}

}  // namespace
}  // namespace quorvane
