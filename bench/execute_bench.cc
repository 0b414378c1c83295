// Execution and undo of a 1000-file preview against their floor: per item one no-replace rename
// plus as many durable single-statement commits as the run makes per item, timed on a scratch
// store opened with the same settings, in the same run.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>  // renameat2

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "database/ids.h"
#include "database/queries.h"
#include "database/store.h"
#include "parsers/hash.h"
#include "platform/errno_text.h"
#include "support/temp_dir.h"
#include "transactions/execute.h"
#include "transactions/preview.h"
#include "transactions/undo.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

constexpr int kItems = 1000;

using bench::must;

// Commits that changed something, counted by the store's commit hook.
struct CommitCounter {
  sqlite3* db = nullptr;
  long long changes_seen = 0;
  long long commits = 0;
};

int count_commit(void* arg) {
  auto* counter = static_cast<CommitCounter*>(arg);
  const long long changes = sqlite3_total_changes64(counter->db);
  if (changes != counter->changes_seen) ++counter->commits;
  counter->changes_seen = changes;
  return 0;
}

// Indexed, analysed files in `root`, each suggested to move into one of ten folders under a new name.
std::vector<std::string> build_workspace(Database& db, const std::string& workspace_id, const fs::path& root) {
  return bench::indexed_files_to_move(db, workspace_id, root, kItems,
                                      [](int i) { return "归档/" + std::to_string(i % 10); });
}

// The floor's two parts, per operation: a no-replace rename, and a durable single-statement
// commit on a scratch store opened as the real one is.
struct FloorUnits {
  double rename_s = 0;
  double commit_s = 0;
};

// The scratch store and folder, kept for the whole run and warmed first, so that its write-ahead
// log is past its growth as the real store's is.
struct Scratch {
  explicit Scratch(const fs::path& folder) : dir(folder) {
    fs::create_directories(dir);
    db = must(open_database((dir / "scratch.sqlite").string()), "scratch store");
    must(db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY,v TEXT NOT NULL)"), "scratch table");
    for (int i = 0; i < 3 * kItems; ++i) commit(i);
  }
  void commit(int i) {
    Statement stmt = must(Statement::prepare(db, "INSERT INTO t(v) VALUES(?1)"), "prepare");
    stmt.bind_text(1, std::to_string(i));
    must(stmt.run(), "commit");
  }

  fs::path dir;
  Database db;
  int batch = 0;
};

FloorUnits floor_units(Scratch& scratch) {
  const fs::path files = scratch.dir / ("batch" + std::to_string(++scratch.batch));
  fs::create_directories(files);
  for (int i = 0; i < kItems; ++i) std::ofstream(files / std::to_string(i)) << i;
  FloorUnits u;
  u.rename_s = bench::seconds_of([&] {
                 for (int i = 0; i < kItems; ++i) {
                   const std::string from = (files / std::to_string(i)).string();
                   const std::string to = from + ".moved";
                   // The bare system call: what the run's own checks around it cost is measured.
                   if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
                     bench::fail("rename: " + errno_text(errno));
                   }
                 }
               }) / kItems;
  u.commit_s = bench::seconds_of([&] {
                 for (int i = 0; i < kItems; ++i) scratch.commit(i);
               }) / kItems;
  return u;
}

// kItems x (one rename + `commits` commits), with the units measured before and after the phase.
double floor_seconds(const FloorUnits& before, const FloorUnits& after, long long commits) {
  const double rename_s = (before.rename_s + after.rename_s) / 2;
  const double commit_s = (before.commit_s + after.commit_s) / 2;
  return kItems * (rename_s + static_cast<double>(commits) * commit_s);
}

long long pragma_value(Database& db, const char* pragma) {
  Statement stmt = must(Statement::prepare(db, pragma), "pragma");
  must(stmt.step(), "pragma");
  return must(stmt.column_int64(0), "pragma");
}

struct Round {
  double execute_s = 0, undo_s = 0, execute_floor_s = 0, undo_floor_s = 0;
  long long execute_per_item = 0, undo_per_item = 0;
};

// One preview made, executed and undone. The floor's units are timed right before and right after
// each phase, so that a change in the disk's speed during the run affects both sides alike.
Round run_round(Database& db, const std::string& workspace_id, const std::vector<std::string>& ids,
                Scratch& scratch) {
  const Preview preview = must(create_preview(db, workspace_id, ids, true), "preview");
  if (preview.conflictCount != 0) {
    std::fprintf(stderr, "preview has %llu conflicts\n", static_cast<unsigned long long>(preview.conflictCount));
    std::exit(1);
  }
  CommitCounter counter{db.handle(), sqlite3_total_changes64(db.handle()), 0};
  Round r;
  const FloorUnits u0 = floor_units(scratch);
  sqlite3_commit_hook(db.handle(), count_commit, &counter);
  TransactionResult executed;
  r.execute_s = bench::seconds_of([&] { executed = must(execute_preview(db, workspace_id, preview.previewId), "execute"); });
  sqlite3_commit_hook(db.handle(), nullptr, nullptr);
  // Per item, rounded down to whole commits: the run's few commits of its own are left out.
  r.execute_per_item = counter.commits / kItems;
  const FloorUnits u1 = floor_units(scratch);
  counter.commits = 0;
  counter.changes_seen = sqlite3_total_changes64(db.handle());
  sqlite3_commit_hook(db.handle(), count_commit, &counter);
  TransactionResult undone;
  r.undo_s = bench::seconds_of([&] { undone = must(undo_transaction(db, workspace_id), "undo"); });
  sqlite3_commit_hook(db.handle(), nullptr, nullptr);
  r.undo_per_item = counter.commits / kItems;
  const FloorUnits u2 = floor_units(scratch);
  if (executed.applied != kItems || undone.undone != kItems) {
    std::fprintf(stderr, "applied %llu, undone %llu\n", static_cast<unsigned long long>(executed.applied),
                 static_cast<unsigned long long>(undone.undone));
    std::exit(1);
  }
  r.execute_floor_s = floor_seconds(u0, u1, r.execute_per_item);
  r.undo_floor_s = floor_seconds(u1, u2, r.undo_per_item);
  return r;
}

}  // namespace

int main() {
  testing::TempDir tmp;
  const fs::path root = tmp.path() / "ws";
  fs::create_directories(root);
  Database db = must(open_database((tmp.path() / "quorvane.sqlite").string()), "store");
  const std::string workspace_id = must(insert_workspace(db, "bench", root.string(), false), "workspace").id;
  const std::vector<std::string> ids = build_workspace(db, workspace_id, root);
  std::printf("store: journal_mode WAL, synchronous=%lld\n", pragma_value(db, "PRAGMA synchronous"));

  Scratch scratch(tmp.path() / "floor");
  std::vector<double> execute_ratios, undo_ratios;
  for (int round = 1; round <= 5; ++round) {
    const Round r = run_round(db, workspace_id, ids, scratch);
    std::printf("round %d: execute %.3f ms/item (%lld commits per item), floor %.3f ms/item; "
                "undo %.3f ms/item (%lld commits per item), floor %.3f ms/item\n",
                round, r.execute_s * 1e3 / kItems, r.execute_per_item, r.execute_floor_s * 1e3 / kItems,
                r.undo_s * 1e3 / kItems, r.undo_per_item, r.undo_floor_s * 1e3 / kItems);
    execute_ratios.push_back(r.execute_s / r.execute_floor_s);
    undo_ratios.push_back(r.undo_s / r.undo_floor_s);
  }
  std::printf("execute_vs_floor ratio=%.3f\n", bench::median(execute_ratios));
  std::printf("undo_vs_floor ratio=%.3f\n", bench::median(undo_ratios));
  return 0;
}
