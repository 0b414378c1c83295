/*
 * Tests the locking rules of AppState. The job lock admits one holder at a time, and a waiter on
 * the store lock sees what the holder wrote. An exception thrown while a guard is held leaves that
 * lock refusing for good, while a returned failure leaves it usable. run_with_both_locks is
 * checked in both release orders for refusal, poisoning, success and faults. start_job_run is
 * checked to clear the cancel flag only once it holds the job lock.
 */
#include "state/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include "database/queries.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

using testing::StoreFixture;

TEST(JobLock, OnlyOneOfTwoSimultaneousTriesWins) {
  StoreFixture store;
  // Two hundred rounds give the threads many chances to race on try_lock; a single round where
  // both win fails the test.
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> wins{0};
    std::atomic<int> tried{0};
    std::atomic<bool> go{false};
    auto attempt = [&] {
      // Both threads spin until go is set, so their try_lock calls start as close together as
      // possible.
      while (!go.load()) {
      }
      std::optional<JobGuard> g = store.state->jobLock.try_lock();
      if (g) ++wins;
      ++tried;
      // The winner keeps the lock until the other has tried.
      while (g && tried.load() < 2) std::this_thread::yield();
    };
    std::thread a(attempt), b(attempt);
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(wins.load(), 1);
  }
  // Free again once both are done.
  EXPECT_TRUE(store.state->jobLock.try_lock().has_value());
}

TEST(JobLock, HeldLockRefusesAndIsFreeAfterRelease) {
  StoreFixture store;
  {
    std::optional<JobGuard> held = store.state->jobLock.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(store.state->jobLock.try_lock());
  }
  EXPECT_TRUE(store.state->jobLock.try_lock());
}

Status returned_failure(AppState& state) {
  std::optional<JobGuard> job = state.jobLock.try_lock();
  // Both guards are taken and then an error is returned, so they unwind normally; the test below
  // expects neither lock to be poisoned afterwards.
  ASSIGN_OR_RETURN(StoreGuard store, lock_database(state));
  (void)store;
  return error("失败");
}

void faulting_job(AppState& state) {
  std::optional<JobGuard> job = state.jobLock.try_lock();
  Result<StoreGuard> store = lock_database(state);
  // The test below expects this throw, made with both guards held, to leave both locks refusing
  // from then on.
  throw std::runtime_error("fault while holding both locks");
}

TEST(Poisoning, AFaultPoisonsBothLocksAReturnedFailureNeither) {
  StoreFixture store;
  EXPECT_FALSE(returned_failure(*store.state).ok());
  EXPECT_TRUE(lock_database(*store.state).ok());
  EXPECT_TRUE(store.state->jobLock.try_lock());

  EXPECT_THROW(faulting_job(*store.state), std::runtime_error);
  Result<StoreGuard> after = lock_database(*store.state);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.message(), "本地数据库暂时不可用。");
  EXPECT_FALSE(store.state->jobLock.try_lock());
  EXPECT_FALSE(store.state->jobLock.try_lock());  // stays poisoned
}

TEST(Poisoning, AFaultOutsideTheGuardPoisonsNothing) {
  StoreFixture store;
  try {
    { Result<StoreGuard> g = lock_database(*store.state); }
    throw std::runtime_error("after release");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock_database(*store.state).ok());
}

TEST(StoreLock, AWaitingCallerSeesTheHoldersChanges) {
  StoreFixture store;
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    Result<StoreGuard> g = lock_database(*store.state);
    holding = true;
    // The pause lets the main thread block in lock_database before the insert, so seeing one
    // workspace shows it got in only after the holder's guard was gone; a fresh fixture has none,
    // as BothLocks expects 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(insert_workspace(g->db(), "later", std::nullopt, false).ok());
  });
  while (!holding.load()) std::this_thread::yield();
  Result<StoreGuard> g = lock_database(*store.state);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(load_workspaces(g->db())->size(), 1u);
  holder.join();
}

TEST(CancelFlag, SetAndCleared) {
  StoreFixture store;
  EXPECT_FALSE(store.state->cancelFlag.load());
  store.state->cancelFlag.store(true);
  // exchange(false) reads the set flag and clears it in one atomic step.
  EXPECT_TRUE(store.state->cancelFlag.exchange(false));
  EXPECT_FALSE(store.state->cancelFlag.load());
}

// Holds the store lock poisoned, as a holder that failed with an exception leaves it.
void poison_store(AppState& state) {
  try {
    Result<StoreGuard> g = lock_database(state);
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
}

TEST(BothLocks, EitherOrderRefusesReleasesAndPoisonsAlike) {
  // Each case uses a fresh fixture, since the fault cases leave the locks poisoned for good.
  for (ReleaseOrder order : {ReleaseOrder::kStoreFirst, ReleaseOrder::kJobFirst}) {
    SCOPED_TRACE(order == ReleaseOrder::kStoreFirst ? "store first" : "job first");
    const auto run = [order](AppState& state, bool& ran) {
      return run_with_both_locks(state, "busy", order, [&](Database& db) -> Result<std::size_t> {
        ran = true;
        return load_workspaces(db)->size();
      });
    };
    {
      StoreFixture store;
      bool ran = false;
      std::optional<JobGuard> held = store.state->jobLock.try_lock();
      // With the job lock held elsewhere, the call answers with the given busy message and never
      // runs the work.
      EXPECT_EQ(run(*store.state, ran).message(), "busy");
      EXPECT_FALSE(ran);
    }
    {
      StoreFixture store;
      bool ran = false;
      poison_store(*store.state);
      EXPECT_EQ(run(*store.state, ran).message(), kStoreUnavailable);
      EXPECT_FALSE(ran);
      EXPECT_TRUE(store.state->jobLock.try_lock());  // given up again
    }
    {
      StoreFixture store;
      bool ran = false;
      Result<std::size_t> answer = run(*store.state, ran);
      ASSERT_TRUE(answer.ok()) << answer.message();
      EXPECT_EQ(*answer, 0u);
      EXPECT_TRUE(store.state->jobLock.try_lock());
      EXPECT_TRUE(lock_database(*store.state).ok());
    }
    {
      StoreFixture store;
      // A work function that throws must poison both locks, whichever order they would be released
      // in.
      EXPECT_THROW((void)run_with_both_locks(*store.state, "busy", order,
                                             [](Database&) -> Status { throw std::runtime_error("fault"); }),
                   std::runtime_error);
      EXPECT_FALSE(store.state->jobLock.try_lock());
      EXPECT_EQ(lock_database(*store.state).message(), kStoreUnavailable);
    }
  }
}

TEST(JobRun, ClearsTheCancelFlagOnlyOnceTheJobLockIsHeld) {
  StoreFixture store;
  AppState& state = *store.state;
  state.cancelFlag.store(true);
  {
    std::optional<JobGuard> held = state.jobLock.try_lock();
    // Refused while the job lock is held elsewhere, the start must leave the flag set.
    EXPECT_EQ(start_job_run(state).message(), "已有扫描或分析任务正在运行。");
    EXPECT_TRUE(state.cancelFlag.load());
  }
  std::optional<JobRun> moved;
  {
    Result<JobRun> run = start_job_run(state);
    ASSERT_TRUE(run.ok());
    EXPECT_FALSE(state.cancelFlag.load());
    // The JobRun is moved out, so destroying the moved-from result must release nothing.
    moved.emplace(std::move(run).value());
  }
  // The hold that was moved from has gone and gave up nothing.
  EXPECT_FALSE(state.jobLock.try_lock());
  // While the JobRun lives the database keeps statements; destroying it turns that off and frees
  // the job lock.
  EXPECT_TRUE(lock_database(state)->db().keeps_statements());
  moved.reset();
  EXPECT_FALSE(lock_database(state)->db().keeps_statements());
  EXPECT_TRUE(state.jobLock.try_lock());
}

}  // namespace
}  // namespace quorvane
