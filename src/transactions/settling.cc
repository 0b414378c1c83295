#include "transactions/settling.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "database/journal.h"
#include "database/queries.h"
#include "platform/paths.h"
#include "records/records.h"
#include "transactions/journal_steps.h"
#include "transactions/own_entries.h"
#include "transactions/path_checks.h"

namespace quorvane {

namespace {

using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// How soon a source that could not be settled yet (a writer holds it, its disk is out) is tried again.
constexpr std::chrono::seconds kRetry{2};
// The longest the desktop's announcement of an unmount waits for the store.
constexpr std::chrono::seconds kUnmountWait{2};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock::now().time_since_epoch()).count();
}

// Sources whose settling time began before this process started were left by an earlier run:
// they settle at the first pass.
const std::int64_t g_started_ms = now_ms();

struct Due {
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<std::int64_t> next{kNever};
};

Due& due() {
  // Never destroyed: the settling thread outlives the statics at the process's end.
  static Due* d = new Due;
  return *d;
}

void note_due(std::int64_t at) {
  Due& d = due();
  std::int64_t seen = d.next.load();
  while (at < seen && !d.next.compare_exchange_weak(seen, at)) {
  }
  d.wake.notify_all();
}

timespec timespec_of(std::int64_t ns) {
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

bool taken_by(const TransactionEntryRow& entry, const SettleScope& scope) {
  if (!scope.under.empty() && !path_inside(scope.under, entry.folder)) return false;
  if (!scope.due_only) return true;
  const std::int64_t after = entry.settle_after_ms.value_or(0);
  return after <= now_ms() || after - std::chrono::milliseconds(kSettlingTime).count() < g_started_ms;
}

const TransactionItemRow* item_of(const std::vector<TransactionItemRow>& items, std::int64_t item_no) {
  for (const TransactionItemRow& item : items) {
    if (item.item_no == item_no) return &item;
  }
  return nullptr;
}

std::string late_save_text(const TransactionEntryRow& entry, const std::string& name) {
  return "移动文件时其他程序保存的内容已写回：" + join_path(entry.folder, name);
}

// A source whose visible name was chosen before a crash: once its private name is gone, the name
// chosen holding the file set aside means the save was named back.
bool named_back_before(const ReachedFolder& at, const TransactionEntryRow& entry) {
  if (!entry.settled_as || at.dir.get() < 0) return false;
  struct stat st {};
  if (::fstatat(at.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (::fstatat(at.dir.get(), entry.settled_as->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  const OwnEntry own = own_entry_of(entry, at.by_name);
  return own.by_name || (own.identity && st.st_ino == own.identity->ino);
}

// Settles one source; true when its record is done with.
bool settle_one(Database& db, const WorkspaceRoot& root, std::string_view workspace_id,
                std::string_view transaction_id, const TransactionEntryRow& entry, const TransactionItemRow* item) {
  ReachedFolder at = reach_recorded_folder(root, entry, item);
  if (!at.why_not.empty()) return false;
  const std::string kind = entry.activity_kind.value_or(activity_kind::kOrganize);
  const auto drop = [&] {
    return delete_transaction_entry(db, transaction_id, entry.folder, entry.name, "settling").ok();
  };
  const auto told = [&](const std::string& name) {
    return finish_settling(db, transaction_id, entry.folder, entry.name, workspace_id, kind,
                           late_save_text(entry, name))
        .ok();
  };
  if (at.gone) return drop();
  if (named_back_before(at, entry)) return told(*entry.settled_as);
  SettleTerms terms;
  terms.entry = own_entry_of(entry, at.by_name);
  if (entry.mtime_ns && entry.ctime_ns && entry.size) {
    terms.was = {true, *entry.size, timespec_of(*entry.mtime_ns), timespec_of(*entry.ctime_ns)};
  }
  terms.name = entry.set_aside_from.value_or(std::string());
  if (terms.name.empty()) return false;
  terms.spare_name = spare_names_in(entry.folder);
  if (item != nullptr) terms.content_sha256 = item->sha256;
  terms.naming = [&](const std::string& name) {
    return note_settled_as(db, transaction_id, entry.folder, entry.name, name).ok();
  };
  const Settled settled = settle_set_aside(at.dir.get(), entry.name, terms);
  switch (settled.end) {
    case SettleEnd::kRemoved:
    case SettleEnd::kGone:
      return drop();
    case SettleEnd::kNamedBack:
    case SettleEnd::kWrittenBack:
      return told(settled.name);
    case SettleEnd::kWriterHolds:
    case SettleEnd::kFailed:
      return false;
  }
  return false;
}

// The folders a finished transaction made go once the last of its sources settled out of them.
void remove_folders_left(Database& db, const WorkspaceRoot& root, std::string_view transaction_id) {
  Result<std::string> status = load_transaction_status(db, transaction_id);
  if (!status.ok() || (*status != transaction_status::kUndone && *status != transaction_status::kRolledBack)) return;
  Result<std::vector<std::string>> folders = load_transaction_directories(db, transaction_id);
  if (!folders.ok()) return;
  for (const std::string& folder : *folders) remove_empty_folder(root, folder);
}

bool past(const SettleScope& scope) { return scope.deadline && SteadyClock::now() >= *scope.deadline; }

// Settles everywhere with the store of `state`, on a thread of its own, waiting at most `wait`.
void settle_within(const SharedAppState& state, SettleScope scope, std::chrono::milliseconds wait) {
  if (!state) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  try {
    std::thread([weak = std::weak_ptr<AppState>(state), scope, done] {
      if (const SharedAppState alive = weak.lock()) {
        if (Result<StoreGuard> guard = lock_database(*alive); guard.ok()) {
          (void)settle_sources_everywhere(guard->db(), scope);
        }
      }
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  (void)finished.wait_for(wait);
}

}  // namespace

std::int64_t nanoseconds_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

std::int64_t settling_time_from_now() { return now_ms() + std::chrono::milliseconds(kSettlingTime).count(); }

void note_settling_due(std::int64_t settle_after_ms) { note_due(settle_after_ms); }

bool settling_due() { return due().next.load() <= now_ms(); }

void SettlingBetweenFiles::look(Database& db, const WorkspaceRoot& root, std::string_view workspace_id) {
  if (!settling_due() || SteadyClock::now() < next_look_) return;
  next_look_ = SteadyClock::now() + kRetry;
  SettleScope scope;
  scope.due_only = true;
  (void)settle_sources(db, root, workspace_id, scope);
}

SettleCount settle_sources(Database& db, const WorkspaceRoot& root, std::string_view workspace_id,
                           const SettleScope& scope) {
  SettleCount count;
  Result<std::vector<std::string>> transactions = transactions_with_entries(db, workspace_id);
  if (!transactions.ok()) return count;
  for (const std::string& id : *transactions) {
    Result<std::vector<TransactionEntryRow>> entries = load_transaction_entries(db, id);
    if (!entries.ok()) continue;
    Result<std::vector<TransactionItemRow>> items = load_transaction_items(db, id);
    bool settled_any = false;
    for (const TransactionEntryRow& entry : *entries) {
      if (entry.kind != entry_kind_text(EntryKind::kSettling)) continue;
      if (!taken_by(entry, scope)) {
        if (entry.settle_after_ms) note_due(*entry.settle_after_ms);
        continue;
      }
      if (!past(scope) &&
          settle_one(db, root, workspace_id, id, entry, items.ok() ? item_of(*items, entry.item_no) : nullptr)) {
        ++count.settled;
        settled_any = true;
      } else {
        ++count.waiting;
      }
    }
    if (settled_any) remove_folders_left(db, root, id);
  }
  return count;
}

SettleCount settle_sources_everywhere(Database& db, const SettleScope& scope) {
  SettleCount count;
  for_each_workspace_with_entries(db, [&](const WorkspaceRoot& root, const std::string& id) {
    const SettleCount here = settle_sources(db, root, id, scope);
    count.settled += here.settled;
    count.waiting += here.waiting;
  });
  return count;
}

void start_settling(const SharedAppState& state) {
  const std::weak_ptr<AppState> weak = state;
  // What the store holds from earlier runs is due at once.
  note_due(0);
  try {
    std::thread([weak] {
      Due& d = due();
      for (;;) {
        {
          std::unique_lock lock(d.mutex);
          d.wake.wait_for(lock, std::chrono::hours(1), [&d] { return d.next.load() <= now_ms(); });
        }
        const SharedAppState alive = weak.lock();
        if (!alive) return;
        if (d.next.load() > now_ms()) continue;
        d.next.store(kNever);
        Result<StoreGuard> guard = lock_database(*alive);
        if (!guard.ok()) return;
        SettleScope scope;
        scope.due_only = true;
        if (settle_sources_everywhere(guard->db(), scope).waiting != 0) {
          note_due(now_ms() + std::chrono::milliseconds(kRetry).count());
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread, sources settle at the next undo, job or start.
  }
}

void settle_at_quit(const SharedAppState& state, std::chrono::milliseconds budget) {
  SettleScope scope;
  scope.deadline = SteadyClock::now() + budget;
  settle_within(state, scope, budget);
}

void settle_before_unmount(const SharedAppState& state, const std::string& mount_path) {
  SettleScope scope;
  scope.under = mount_path;
  settle_within(state, scope, kUnmountWait);
}

}  // namespace quorvane
