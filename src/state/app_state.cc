/*
 * Implements the shared state's locks: StoreLock and JobLock hand out guards that note how many
 * exceptions were in flight when made and poison their lock when destroyed while more unwind,
 * after which lock and try_lock refuse it until restart. start_job_run pairs a job guard with a
 * JobStoreRun; WorkspaceLocks makes one mutex per workspace on demand; RemovalGate counts removals
 * begun so that the program's end can wait for them.
 */
#include "state/app_state.h"

#include <exception>

#include "database/durability.h"

namespace quorvane {

StoreGuard::StoreGuard(std::unique_lock<std::mutex> lock, Database* db, std::atomic<bool>* poisoned)
    : lock_(std::move(lock)), db_(db), poisoned_(poisoned), exceptions_at_entry_(std::uncaught_exceptions()) {}

StoreGuard::~StoreGuard() {
  // A moved-from guard's unique_lock owns nothing, so only the guard still holding the mutex can
  // poison it.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) poisoned_->store(true);
}

Result<StoreGuard> StoreLock::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (poisoned_.load()) return error(kStoreUnavailable);
  return StoreGuard(std::move(lock), &db_, &poisoned_);
}

JobGuard::JobGuard(JobLock* lock) : lock_(lock), exceptions_at_entry_(std::uncaught_exceptions()) {}

// The source's pointer is cleared so that only the moved-to guard releases the lock.
JobGuard::JobGuard(JobGuard&& other) noexcept : lock_(other.lock_), exceptions_at_entry_(other.exceptions_at_entry_) {
  other.lock_ = nullptr;
}

JobGuard::~JobGuard() {
  if (lock_ == nullptr) return;
  if (std::uncaught_exceptions() > exceptions_at_entry_) lock_->poisoned_.store(true);
  lock_->held_.store(false);
}

std::optional<JobGuard> JobLock::try_lock() {
  bool expected = false;
  // Only the call that turns held_ from false to true goes on; a poisoned lock is set free again
  // before being refused.
  if (!held_.compare_exchange_strong(expected, true)) return std::nullopt;
  if (poisoned_.load()) {
    held_.store(false);
    return std::nullopt;
  }
  return JobGuard(this);
}

Result<StoreGuard> lock_database(AppState& state) { return state.database.lock(); }

// A poisoned store is refused: its kept statements then go with the connection.
JobStoreRun::JobStoreRun(AppState& state) : state_(&state) {
  // When the store is poisoned nothing is set up here, and the destructor's lock is refused in the
  // same way.
  if (Result<StoreGuard> store = lock_database(*state_); store.ok()) {
    store->db().keep_statements();
    use_job_log(store->db());
  }
}

JobStoreRun::~JobStoreRun() {
  if (state_ == nullptr) return;
  if (Result<StoreGuard> store = lock_database(*state_); store.ok()) {
    store->db().drop_kept_statements();
    end_job_log(store->db());
  }
}

Result<JobRun> start_job_run(AppState& state) {
  std::optional<JobGuard> job = state.jobLock.try_lock();
  if (!job) return error("已有扫描或分析任务正在运行。");
  // The flag is cleared only once the lock is held, so a refused start never clears a running
  // job's cancel request.
  state.cancelFlag.store(false);
  return JobRun{std::move(*job), JobStoreRun(state)};
}

std::mutex& WorkspaceLocks::of(std::string_view workspace_id) {
  const std::lock_guard lock(mutex_);
  auto found = locks_.find(workspace_id);
  // Each mutex sits in its own allocation and entries are never erased, so the reference stays
  // valid after the map's lock is released.
  if (found == locks_.end()) found = locks_.emplace(std::string(workspace_id), std::make_unique<std::mutex>()).first;
  return *found->second;
}

std::unique_lock<std::mutex> WorkspaceLocks::take(std::string_view workspace_id) {
  return std::unique_lock<std::mutex>(of(workspace_id));
}

std::unique_lock<std::mutex> WorkspaceLocks::try_take(std::string_view workspace_id) {
  return std::unique_lock<std::mutex>(of(workspace_id), std::try_to_lock);
}

bool RemovalGate::begin() {
  const std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++begun_;
  return true;
}

void RemovalGate::end() {
  {
    const std::lock_guard lock(mutex_);
    --begun_;
  }
  // Notified after the count's lock is released, so a woken waiter does not block on it at once.
  done_.notify_all();
}

void RemovalGate::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
}

bool RemovalGate::closed() {
  const std::lock_guard lock(mutex_);
  return closed_;
}

void RemovalGate::wait_ended(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Returns at the deadline even with removals still counted; the predicate keeps a spurious
  // wakeup from returning early.
  done_.wait_until(lock, deadline, [this] { return begun_ == 0; });
}

}  // namespace quorvane
