// How durably the jobs' own per-file writes commit.
#pragma once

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

}  // namespace quorvane
