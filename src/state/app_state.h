// The one shared application state: the store behind the store lock, the job lock, the cancel flag.
// Lock order is fixed: try the job lock first, then wait for the store lock; never the reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "database/sqlite.h"
#include "records/result.h"

namespace quorvane {

inline constexpr const char* kStoreUnavailable = "本地数据库暂时不可用。";

// Exclusive use of the store; releasing it while an exception unwinds poisons the store lock.
class StoreGuard {
 public:
  StoreGuard(StoreGuard&&) noexcept = default;
  StoreGuard& operator=(StoreGuard&&) = delete;
  ~StoreGuard();

  Database& db() { return *db_; }
  Database* operator->() { return db_; }

 private:
  friend class StoreLock;
  StoreGuard(std::unique_lock<std::mutex> lock, Database* db, std::atomic<bool>* poisoned);

  std::unique_lock<std::mutex> lock_;
  Database* db_;
  std::atomic<bool>* poisoned_;
  int exceptions_at_entry_;
};

// The Database behind a mutex that remembers a holder's fault until restart.
class StoreLock {
 public:
  explicit StoreLock(Database db) : db_(std::move(db)) {}
  // Waits for the lock; a poisoned lock is released at once and refused.
  Result<StoreGuard> lock();
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  Database db_;
  std::atomic<bool> poisoned_{false};
};

// Holding the job lock; releasing it while an exception unwinds poisons it.
class JobGuard {
 public:
  JobGuard(JobGuard&& other) noexcept;
  JobGuard& operator=(JobGuard&&) = delete;
  ~JobGuard();

 private:
  friend class JobLock;
  explicit JobGuard(class JobLock* lock);

  class JobLock* lock_;
  int exceptions_at_entry_;
};

// A lock that is only ever tried, never waited for. An atomic flag, so a try never fails spuriously.
class JobLock {
 public:
  // The guard when the lock was free and not poisoned; nothing when busy or poisoned.
  std::optional<JobGuard> try_lock();
  bool poisoned() const { return poisoned_.load(); }

 private:
  friend class JobGuard;
  std::atomic<bool> held_{false};
  std::atomic<bool> poisoned_{false};
};

// One lock a workspace for the work on its disks that runs beside the store: the settling and the
// sweeps, which reach the store through connections of their own, and the file jobs of that
// workspace. A disk that does not answer holds its own workspace's work alone.
class WorkspaceLocks {
 public:
  // Waits for the workspace's lock.
  std::unique_lock<std::mutex> take(std::string_view workspace_id);
  // The lock when it is free now; one that does not own it otherwise.
  std::unique_lock<std::mutex> try_take(std::string_view workspace_id);

 private:
  std::mutex& of(std::string_view workspace_id);

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks_;
};

// Removals of set-aside sources begin only while the gate is open; the program's end closes it and
// lets the removals begun finish, so that none is cut between its unlink and the write-back of a
// writer's bytes.
class RemovalGate {
 public:
  // True, and counted as begun, while open.
  bool begin();
  void end();
  void close();
  bool closed();
  // Waits until every removal begun has ended, or `deadline`.
  void wait_ended(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int begun_ = 0;
  bool closed_ = false;
};

struct AppState {
  AppState(std::string data_dir, Database db)
      : dataDir(std::move(data_dir)), storeFile(db.file()), database(std::move(db)) {}

  std::string dataDir;
  // The store's file, for the connections of the work that runs beside the store lock.
  std::string storeFile;
  StoreLock database;
  JobLock jobLock;
  std::atomic<bool> cancelFlag{false};
  WorkspaceLocks workspaceDisks;
  std::shared_ptr<RemovalGate> removalGate = std::make_shared<RemovalGate>();
};

using SharedAppState = std::shared_ptr<AppState>;

// The only way to the store: waits for the store lock; "本地数据库暂时不可用。" when poisoned.
Result<StoreGuard> lock_database(AppState& state);

// For one job's run, which takes and gives up the store lock per file: the store keeps the
// statements the job prepares, and its log may grow longer between checkpoints (use_job_log).
// When this goes, however the run ends, under the store lock, the statements are finalised and
// the log is cut back (end_job_log).
class JobStoreRun {
 public:
  explicit JobStoreRun(AppState& state);
  ~JobStoreRun();
  JobStoreRun(JobStoreRun&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
  JobStoreRun& operator=(JobStoreRun&&) = delete;
  JobStoreRun(const JobStoreRun&) = delete;
  JobStoreRun& operator=(const JobStoreRun&) = delete;

 private:
  AppState* state_;  // null once moved from
};

// What a scan or an analysis holds for its whole run. Declare it before every store guard of the
// run: it goes last, finalising the run's statements and cutting the log back under the store
// lock, then freeing the job lock.
struct JobRun {
  JobGuard job;
  JobStoreRun store;
};

// The start of a scan or an analysis: tries the job lock without waiting ("已有扫描或分析任务正在运行。"
// when held or poisoned, the cancel flag untouched); once it is held, clears the cancel flag and
// has the store keep the run's statements.
Result<JobRun> start_job_run(AppState& state);

// Which lock a holder of both gives up first.
enum class ReleaseOrder {
  // The edits: nested scopes, the store lock first.
  kStoreFirst,
  // The file jobs, which hold the store for minutes: a command that waited for it finds the job
  // lock already free once it has the store, and is not refused by a job that has ended.
  kJobFirst,
};

// Tries the job lock without waiting (`busy` when held or poisoned), then waits for the store
// lock ("本地数据库暂时不可用。" when poisoned, the job lock given up) and runs `body(Database&)`.
// Both locks are released in `order` on every path; an exception escaping `body` poisons both.
template <typename Body>
auto run_with_both_locks(AppState& state, const char* busy, ReleaseOrder order, Body&& body)
    -> std::invoke_result_t<Body&, Database&> {
  std::optional<JobGuard> job = state.jobLock.try_lock();
  if (!job) return error(busy);
  Result<StoreGuard> store = lock_database(state);
  if (!store.ok()) return std::move(store).take_error();
  std::invoke_result_t<Body&, Database&> result = body(store->db());
  // Otherwise `store`, declared after `job`, goes before it.
  if (order == ReleaseOrder::kJobFirst) job.reset();
  return result;
}

}  // namespace quorvane
