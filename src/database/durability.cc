#include "database/durability.h"

namespace quorvane {

namespace {
// The connection's own checkpoint threshold, in pages, outside the jobs' sections.
constexpr const char* kDefaultCheckpoint = "PRAGMA wal_autocheckpoint=1000";
}  // namespace

// A failed switch leaves the stricter mode in place, which only costs time. The raised threshold
// lets a job's many small commits grow the log instead of checkpointing it every few hundred
// files; the job's final FULL commit, under the default threshold, checkpoints it once.
RelaxedDurability::RelaxedDurability(Database& db) : db_(db) {
  (void)db_.execute("PRAGMA synchronous=NORMAL");
  (void)db_.execute("PRAGMA wal_autocheckpoint=10000");
}

RelaxedDurability::~RelaxedDurability() {
  (void)db_.execute(kDefaultCheckpoint);
  (void)db_.execute("PRAGMA synchronous=FULL");
}

}  // namespace quorvane
