// How durably the jobs' own writes commit, and how long the store's log may grow.
#pragma once

#include <cstdint>

#include "database/sqlite.h"

namespace quorvane {

// While it lives, commits on `db` run with synchronous=NORMAL; FULL again when it goes. Scans and
// analyses write derived data that the next run recreates: in WAL mode a NORMAL commit survives a
// killed process without an fsync of its own, and the job's last statement, run FULL, syncs the log.
// Declare it after the store guard, so FULL is back before the store lock is released.
class RelaxedDurability {
 public:
  explicit RelaxedDurability(Database& db);
  ~RelaxedDurability();
  RelaxedDurability(const RelaxedDurability&) = delete;
  RelaxedDurability& operator=(const RelaxedDurability&) = delete;

 private:
  Database& db_;
};

// The size the log is cut back to once a checkpoint has written it into the store, outside the
// scans' and analyses' runs.
inline constexpr std::int64_t kLogSizeLimitBytes = 4 << 20;

// The connection's own log settings: checkpoints after 1,000 pages, the log cut back to
// kLogSizeLimitBytes. Failures only cost time or disk space and are not answered.
void use_default_log(Database& db);

// For a scan's or an analysis's run: a checkpoint only after the log has grown to a quarter of
// the free space of the store's file system (between 100 and 10,000 pages), so a first scan of
// many small files commits quickly where there is room and still fits where there is little; the
// log is not cut back meanwhile, which would make each checkpoint grow it anew.
void use_job_log(Database& db);

// The end of such a run: the default settings again and, when the log has grown beyond
// kLogSizeLimitBytes, the whole log written into the store and cut to nothing, so the run leaves
// no long log on disk.
void end_job_log(Database& db);

}  // namespace quorvane
