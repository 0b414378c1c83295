#include "transactions/settling.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "database/journal.h"
#include "database/queries.h"
#include "database/store.h"
#include "platform/disk_identity.h"
#include "platform/paths.h"
#include "platform/settle_step.h"
#include "records/records.h"
#include "transactions/aside_search.h"
#include "transactions/journal_steps.h"
#include "transactions/own_entries.h"
#include "transactions/path_checks.h"
#include "transactions/settling_clock.h"

namespace quorvane {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How soon a source that could not be settled yet (a writer holds it, its disk is out) is tried again.
constexpr std::chrono::seconds kRetry{2};
// The longest the desktop's announcement of an unmount waits for a workspace's disks.
constexpr std::chrono::seconds kUnmountWait{2};

// Never destroyed: the threads that use these outlive the statics at the process's end.
SettlingClock& settling_clock() {
  static auto* clock = new SettlingClock;
  return *clock;
}

// The sources one pass or one writer's wait of this process has in hand: no other takes them.
class InHand {
 public:
  bool claim(const std::string& key) {
    const std::lock_guard lock(mutex_);
    return keys_.insert(key).second;
  }
  void release(const std::string& key) {
    const std::lock_guard lock(mutex_);
    keys_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> keys_;
};

InHand& in_hand() {
  static auto* sources = new InHand;
  return *sources;
}

// A claim on one source, let go with it.
class Claim {
 public:
  explicit Claim(std::string key) : key_(std::move(key)), held_(in_hand().claim(key_)) {}
  ~Claim() {
    if (held_) in_hand().release(key_);
  }
  Claim(Claim&& other) noexcept : key_(std::move(other.key_)), held_(other.held_) { other.held_ = false; }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  Claim& operator=(Claim&&) = delete;
  bool held() const { return held_; }

 private:
  std::string key_;
  bool held_;
};

// A slot of a removal gate, taken right before a removal begins; none without a gate.
class RemovalSlot {
 public:
  explicit RemovalSlot(std::shared_ptr<RemovalGate> gate) : gate_(std::move(gate)) {}
  ~RemovalSlot() {
    if (taken_) gate_->end();
  }
  RemovalSlot(RemovalSlot&& other) noexcept : gate_(std::move(other.gate_)), taken_(other.taken_) {
    other.taken_ = false;
  }
  RemovalSlot(const RemovalSlot&) = delete;
  RemovalSlot& operator=(const RemovalSlot&) = delete;
  RemovalSlot& operator=(RemovalSlot&&) = delete;
  bool take() {
    if (!gate_) return true;
    return taken_ = gate_->begin();
  }

 private:
  std::shared_ptr<RemovalGate> gate_;
  bool taken_ = false;
};

timespec timespec_of(std::int64_t ns) {
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

bool is_settling(const TransactionEntryRow& entry) { return entry.kind == entry_kind_text(EntryKind::kSettling); }

bool is_due(const TransactionEntryRow& entry) { return entry.settle_after_ms.value_or(0) <= SettlingClock::now_ms(); }

bool taken_by(const TransactionEntryRow& entry, const SettleScope& scope) {
  if (!scope.under.empty() && !path_inside(scope.under, entry.folder)) return false;
  return !scope.due_only || is_due(entry);
}

bool past(const SettleScope& scope) { return scope.deadline && SteadyClock::now() >= *scope.deadline; }

const TransactionItemRow* item_of(const std::vector<TransactionItemRow>& items, std::int64_t item_no) {
  for (const TransactionItemRow& item : items) {
    if (item.item_no == item_no) return &item;
  }
  return nullptr;
}

std::string late_save_text(const std::string& folder, const std::string& name) {
  return "移动文件时其他程序保存的内容已写回：" + join_path(folder, name);
}

// Where a source's folder stands now: where it was recorded, or where the user moved it.
struct SourceFolder {
  UniqueFd dir;
  std::string path;
  bool by_name = false;
};

// A source whose visible name was chosen before a crash: once its private name is gone, the name
// chosen holding the file set aside means the save was named back.
bool named_back_before(const SourceFolder& at, const TransactionEntryRow& entry) {
  if (!entry.settled_as) return false;
  struct stat st {};
  if (::fstatat(at.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (::fstatat(at.dir.get(), entry.settled_as->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  const OwnEntry own = own_entry_of(entry, at.by_name);
  return own.by_name || (own.identity && st.st_ino == own.identity->ino);
}

// One settling pass over the sources of one workspace.
struct Pass {
  Database& db;
  const WorkspaceRoot& root;
  std::string_view workspace_id;
  const SettleScope& scope;
};

// One source in hand: its record, as read before the disk work.
struct Source {
  std::string transaction_id;
  TransactionEntryRow entry;
  std::optional<TransactionItemRow> item;
  std::string kind() const { return entry.activity_kind.value_or(activity_kind::kOrganize); }
  std::string key() const { return transaction_id + '\n' + entry.folder + '\n' + entry.name; }
};

void drop_record(Database& db, const Source& source) {
  (void)delete_transaction_entry(db, source.transaction_id, source.entry.folder, source.entry.name, "settling");
}

// The activity entry of a save given a visible name, once; the record goes with it. A record that
// went meanwhile (taken back by an undo) is told of no more.
void tell_late_save(Database& db, std::string_view workspace_id, const Source& source, const std::string& folder,
                    const std::string& name) {
  Result<std::vector<TransactionEntryRow>> now = load_transaction_entries(db, source.transaction_id);
  if (!now.ok()) return;
  bool still = false;
  for (const TransactionEntryRow& entry : *now) {
    still = still || (is_settling(entry) && entry.folder == source.entry.folder && entry.name == source.entry.name);
  }
  if (!still) return;
  (void)finish_settling(db, source.transaction_id, source.entry.folder, source.entry.name, workspace_id,
                        source.kind(), late_save_text(folder, name));
}

// What a source was once set aside, as its record holds it; not known where it holds no times.
AsideState recorded_state(const TransactionEntryRow& entry) {
  if (!entry.mtime_ns || !entry.ctime_ns || !entry.size) return {};
  return {true, *entry.size, timespec_of(*entry.mtime_ns), timespec_of(*entry.ctime_ns)};
}

// The terms of one source's settling in `at`, with its records written through `ledger`.
SettleTerms terms_of(Database& db, const Source& source, const SourceFolder& at, const JournalLedger& ledger) {
  const TransactionEntryRow& entry = source.entry;
  return {.entry = own_entry_of(entry, at.by_name),
          .was = recorded_state(entry),
          .name = entry.set_aside_from.value_or(std::string()),
          .spare_name = spare_names_in(at.path),
          .naming = [&db, transaction_id = source.transaction_id, folder = entry.folder,
                     name = entry.name](const std::string& given) {
            return note_settled_as(db, transaction_id, folder, name, given).ok();
          },
          .ledger = &ledger.ledger()};
}

// The writer that reached a source right at its removal is waited for on a thread of its own, with
// its own connection to the store, for however long it writes; the source stays in hand meanwhile.
void keep_until_let_go(const std::string& store_file, std::string workspace_id, Source source, Claim claim,
                       SourceFolder at, UniqueFd held, RemovalSlot slot) {
  auto job = [store_file, workspace_id = std::move(workspace_id), source = std::move(source),
              claim = std::make_shared<Claim>(std::move(claim)), at = std::make_shared<SourceFolder>(std::move(at)),
              held = std::make_shared<UniqueFd>(std::move(held)),
              slot = std::make_shared<RemovalSlot>(std::move(slot))]() mutable {
    Result<Database> db = open_store_connection(store_file);
    if (!db.ok()) return;
    const ItemRecord record{*db, source.transaction_id, source.entry.item_no, source.kind()};
    const JournalLedger ledger(record, at->path, at->path);
    SettleTerms terms = terms_of(*db, source, *at, ledger);
    const std::string sha = source.item ? source.item->sha256 : std::string();
    terms.content_sha256 = sha;
    const Settled done = write_back_once_let_go(at->dir.get(), std::move(*held), terms, {});
    if (done.end == SettleEnd::kWrittenBack) tell_late_save(*db, workspace_id, source, at->path, done.name);
  };
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error&) {
    // Without the thread the writer's bytes cannot be waited for: its record stays for the next try.
  }
}

// Reaches the source's folder: where it was recorded, or, that folder gone, wherever the user moved
// it to within the workspace or into the disk's trash. Nothing: not to be reached now (`waits`), or
// known to be gone.
std::optional<SourceFolder> reach_source(const Pass& pass, const Source& source, bool& waits) {
  const TransactionEntryRow& entry = source.entry;
  ReachedFolder at = reach_recorded_folder(pass.root, entry, source.item ? &*source.item : nullptr);
  waits = !at.why_not.empty();
  if (waits) return std::nullopt;
  if (!at.gone) return SourceFolder{std::move(at.dir), entry.folder, at.by_name};
  std::optional<FoundAside> found = find_moved_aside(pass.root, entry.folder, entry.name, own_entry_of(entry, false));
  if (!found) return std::nullopt;
  const bool by_name = renumbers_files_of(found->dir.get());
  return SourceFolder{std::move(found->dir), std::move(found->folder), by_name};
}

// Settles one source in its reached folder `at`, under `claim`; true when its record is done with.
bool settle_in(const Pass& pass, Source source, Claim claim, SourceFolder at) {
  const ItemRecord record{pass.db, source.transaction_id, source.entry.item_no, source.kind()};
  const JournalLedger ledger(record, at.path, at.path);
  SettleTerms terms = terms_of(pass.db, source, at, ledger);
  if (source.item) terms.content_sha256 = source.item->sha256;
  RemovalSlot slot(pass.scope.gate);
  const bool removals = pass.scope.removals;
  terms.may_remove = [&slot, removals] { return removals && slot.take(); };
  Settled settled = settle_set_aside(at.dir.get(), source.entry.name, terms);
  switch (settled.end) {
    case SettleEnd::kRemoved:
    case SettleEnd::kGone:
      drop_record(pass.db, source);
      return true;
    case SettleEnd::kNamedBack:
    case SettleEnd::kWrittenBack:
      tell_late_save(pass.db, pass.workspace_id, source, at.path, settled.name);
      return true;
    case SettleEnd::kWriterAtRemoval:
      keep_until_let_go(pass.db.file(), std::string(pass.workspace_id), std::move(source), std::move(claim),
                        std::move(at), std::move(settled.held), std::move(slot));
      return false;
    case SettleEnd::kWriterHolds:
    case SettleEnd::kLeft:
    case SettleEnd::kFailed:
      return false;
  }
  return false;
}

// Settles one source; true when its record is done with.
bool settle_one(const Pass& pass, Source source) {
  Claim claim(source.key());
  if (!claim.held()) return false;
  bool waits = false;
  std::optional<SourceFolder> at = reach_source(pass, source, waits);
  if (waits) return false;
  if (!at) {
    drop_record(pass.db, source);
    return true;
  }
  if (source.entry.settled_as && named_back_before(*at, source.entry)) {
    tell_late_save(pass.db, pass.workspace_id, source, at->path, *source.entry.settled_as);
    return true;
  }
  if (!source.entry.set_aside_from) return false;
  return settle_in(pass, std::move(source), std::move(claim), std::move(*at));
}

// The folders a finished transaction made go once the last of its sources settled out of them.
void remove_folders_left(Database& db, const WorkspaceRoot& root, std::string_view transaction_id) {
  Result<std::string> status = load_transaction_status(db, transaction_id);
  if (!status.ok() || (*status != transaction_status::kUndone && *status != transaction_status::kRolledBack)) return;
  Result<std::vector<std::string>> folders = load_transaction_directories(db, transaction_id);
  if (!folders.ok()) return;
  for (const std::string& folder : *folders) remove_empty_folder(root, folder);
}

// The records of one transaction's sources that `scope` takes; the times of those it does not take
// yet are noted.
std::vector<Source> sources_of(Database& db, const std::string& transaction_id, const SettleScope& scope) {
  std::vector<Source> sources;
  Result<std::vector<TransactionEntryRow>> entries = load_transaction_entries(db, transaction_id);
  if (!entries.ok()) return sources;
  Result<std::vector<TransactionItemRow>> items = load_transaction_items(db, transaction_id);
  for (TransactionEntryRow& entry : *entries) {
    if (!is_settling(entry)) continue;
    if (!taken_by(entry, scope)) {
      if (entry.settle_after_ms) settling_clock().note(*entry.settle_after_ms);
      continue;
    }
    const TransactionItemRow* item = items.ok() ? item_of(*items, entry.item_no) : nullptr;
    sources.push_back({transaction_id, std::move(entry), item ? std::optional(*item) : std::nullopt});
  }
  return sources;
}

// Every workspace's sources, each workspace under its disk lock where `locks` are given (waited
// for up to `wait`; none: only when free now).
SettleCount settle_with_locks(Database& db, WorkspaceLocks* locks, const SettleScope& scope,
                              std::optional<std::chrono::milliseconds> wait = std::nullopt) {
  SettleCount count;
  for_each_workspace_with_entries(db, [&](const WorkspaceRoot& root, const std::string& id) {
    std::unique_lock<std::mutex> disks;
    if (locks != nullptr) {
      disks = locks->try_take(id);
      const auto until = SteadyClock::now() + wait.value_or(std::chrono::milliseconds(0));
      while (!disks.owns_lock() && SteadyClock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        disks = locks->try_take(id);
      }
      if (!disks.owns_lock()) {
        ++count.waiting;
        return;
      }
    }
    const SettleCount here = settle_sources(db, root, id, scope);
    count.settled += here.settled;
    count.waiting += here.waiting;
  });
  return count;
}

void settling_thread(const std::weak_ptr<AppState>& weak, const std::string& store_file) {
  Result<Database> db = open_store_connection(store_file);
  if (!db.ok()) return;
  if (const SharedAppState alive = weak.lock()) {
    // What moves cut off by the end of an earlier run left on disks that are there now is taken
    // back first; the rest stays recorded for a later pass, start or undo.
    sweep_leftover_entries_everywhere(*db, &alive->workspaceDisks);
  }
  while (settling_clock().wait_due()) {
    const SharedAppState alive = weak.lock();
    if (!alive) return;
    settling_clock().take_due();
    const SettleScope due{.due_only = true, .gate = alive->removalGate};
    if (settle_with_locks(*db, &alive->workspaceDisks, due).waiting != 0) {
      settling_clock().note(SettlingClock::now_ms() + std::chrono::milliseconds(kRetry).count());
    }
  }
}

// Runs `work` with a connection of its own to the store of `state`, on a thread of its own.
template <typename Work>
std::shared_ptr<std::atomic<bool>> on_own_thread(const SharedAppState& state, Work work) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([weak = std::weak_ptr<AppState>(state), store_file = state->storeFile, work, finished] {
      if (const SharedAppState alive = weak.lock()) {
        if (Result<Database> db = open_store_connection(store_file); db.ok()) work(*db, alive->workspaceDisks);
      }
      finished->store(true);
    }).detach();
  } catch (const std::system_error&) {
    finished->store(true);
  }
  return finished;
}

}  // namespace

std::int64_t nanoseconds_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

std::int64_t settling_time_from_now() {
  return SettlingClock::now_ms() + std::chrono::milliseconds(kSettlingTime).count();
}

void note_settling_due(std::int64_t settle_after_ms) { settling_clock().note(settle_after_ms); }

bool settling_due() { return settling_clock().due(); }

void SettlingBetweenFiles::look(Database& db, const WorkspaceRoot& root, std::string_view workspace_id) {
  if (!settling_due() || SteadyClock::now() < next_look_) return;
  next_look_ = SteadyClock::now() + kRetry;
  (void)settle_sources(db, root, workspace_id, {.due_only = true});
}

SettleCount settle_sources(Database& db, const WorkspaceRoot& root, std::string_view workspace_id,
                           const SettleScope& scope) {
  SettleCount count;
  Result<std::vector<std::string>> transactions = transactions_with_entries(db, workspace_id);
  if (!transactions.ok()) return count;
  const Pass pass{db, root, workspace_id, scope};
  for (const std::string& id : *transactions) {
    bool settled_any = false;
    for (Source& source : sources_of(db, id, scope)) {
      if (!past(scope) && settle_one(pass, std::move(source))) {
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
  return settle_with_locks(db, nullptr, scope);
}

void start_settling(const SharedAppState& state) {
  // What the store holds from earlier runs is looked at once at the start.
  settling_clock().note(0);
  try {
    std::thread(settling_thread, std::weak_ptr<AppState>(state), state->storeFile).detach();
  } catch (const std::system_error&) {
    // Without the thread, sources settle at the next undo, job or start.
  }
}

void settle_at_quit(const SharedAppState& state, std::chrono::milliseconds budget) {
  if (!state) return;
  const auto deadline = SteadyClock::now() + budget;
  state->removalGate->close();
  const SettleScope quit{.deadline = deadline, .removals = false};
  const auto finished = on_own_thread(state, [quit](Database& db, WorkspaceLocks& locks) {
    (void)settle_with_locks(db, &locks, quit);
  });
  state->removalGate->wait_ended(deadline);
  while (!finished->load() && SteadyClock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void settle_before_unmount(const SharedAppState& state, const std::string& mount_path) {
  if (!state) return;
  const SettleScope disk{.under = mount_path, .gate = state->removalGate};
  (void)on_own_thread(state, [disk](Database& db, WorkspaceLocks& locks) {
    (void)settle_with_locks(db, &locks, disk, std::chrono::milliseconds(kUnmountWait));
  });
}

}  // namespace quorvane
