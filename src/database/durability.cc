#include "database/durability.h"

#include <sqlite3.h>

namespace quorvane {

namespace {
// The connection's own checkpoint threshold, in pages, outside the jobs' sections.
constexpr int kDefaultCheckpointPages = 1000;
constexpr int kRelaxedCheckpointPages = 10000;
}  // namespace

// A failed switch leaves the stricter mode in place, which only costs time. The raised threshold
// lets a job's many small commits grow the log instead of checkpointing it every few hundred
// files; the job's final FULL commit, under the default threshold, checkpoints it once. The
// threshold is set through the library's call, which needs no statement compiled per file.
RelaxedDurability::RelaxedDurability(Database& db) : db_(db) {
  (void)db_.execute("PRAGMA synchronous=NORMAL");
  (void)sqlite3_wal_autocheckpoint(db_.handle(), kRelaxedCheckpointPages);
}

RelaxedDurability::~RelaxedDurability() {
  (void)sqlite3_wal_autocheckpoint(db_.handle(), kDefaultCheckpointPages);
  (void)db_.execute("PRAGMA synchronous=FULL");
}

}  // namespace quorvane
