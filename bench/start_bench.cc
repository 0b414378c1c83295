// The start with sources left to settle: how soon the first command (list_workspaces) is answered
// once the settling has started, with none, 1,000 and 10,000 sources waiting on their disk, and
// how long their settling takes meanwhile. The first answer must not wait for the settling.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "commands/dispatch.h"
#include "database/ids.h"
#include "database/journal.h"
#include "database/queries.h"
#include "database/store.h"
#include "parsers/hash.h"
#include "platform/file_move.h"
#include "platform/random_bytes.h"
#include "support/temp_dir.h"
#include "transactions/execute.h"
#include "transactions/preview.h"
#include "transactions/settling.h"

using namespace quorvane;
using bench::must;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMoved = 1000;

std::string private_name() {
  unsigned char bytes[8];
  fill_random(bytes, sizeof bytes);
  std::string name = ".quorvane-aside-";
  for (unsigned char b : bytes) {
    const char* digits = "0123456789abcdef";
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  return name;
}

// A store whose workspace has `sources` sources waiting to settle, all due: the first kMoved left
// by a real execution across file systems, the rest copies of those recorded beside them.
std::string prepare(const fs::path& dir, int sources) {
  const fs::path root = dir / "ws";
  fs::create_directories(root);
  const std::string store = (dir / "quorvane.sqlite").string();
  Database db = must(open_database(store), "store");
  const std::string workspace_id = must(insert_workspace(db, "bench", root.string(), false), "workspace").id;
  if (sources == 0) return store;
  const std::vector<std::string> ids =
      bench::indexed_files_to_move(db, workspace_id, root, kMoved, [](int) { return std::string("归档"); });
  const Preview preview = must(create_preview(db, workspace_id, ids, true), "preview");
  pretend_moves_cross_file_systems(true);
  pretend_settling_time_over(false);
  (void)must(execute_preview(db, workspace_id, preview.previewId), "execute");
  pretend_moves_cross_file_systems(false);
  std::vector<TransactionEntryRow> left;
  for (const std::string& transaction : must(transactions_with_entries(db, workspace_id), "transactions")) {
    for (TransactionEntryRow& entry : must(load_transaction_entries(db, transaction), "entries")) {
      if (entry.kind == "settling") left.push_back(std::move(entry));
    }
  }
  const std::string transaction = must(transactions_with_entries(db, workspace_id), "transactions").front();
  for (int copy = 0; static_cast<int>(left.size()) * (copy + 1) < sources; ++copy) {
    for (const TransactionEntryRow& entry : left) {
      TransactionEntryRow more = entry;
      more.name = private_name();
      more.kind = "settling";
      more.device.reset();
      more.inode.reset();
      fs::copy_file(fs::path(entry.folder) / entry.name, fs::path(entry.folder) / more.name);
      must(insert_transaction_entry(db, transaction, more), "record");
    }
  }
  must(db.execute("UPDATE transaction_entries SET settle_after=0, activity_kind='organize' WHERE kind='settling'"),
       "due");
  return store;
}

long long waiting(Database& db) {
  Statement count = must(Statement::prepare(db, "SELECT count(*) FROM transaction_entries"), "count");
  if (!*count.step()) return -1;
  return *count.column_int64(0);
}

struct Start {
  double first_answer_ms = 0;
  double settled_s = 0;
};

// A start of the program on `store`: its settling started, then its first command from another
// thread, as the page sends it.
Start start_on(const fs::path& dir, const std::string& store) {
  auto state = std::make_shared<AppState>(dir.string(), must(open_database(store), "reopen"));
  Start s;
  const auto begun = Clock::now();
  start_settling(state);
  std::promise<CommandReply> answered;
  std::thread page([&] {
    dispatch_command(state, {}, "list_workspaces", "{}", [&](CommandReply r) { answered.set_value(std::move(r)); });
  });
  const CommandReply reply = answered.get_future().get();
  s.first_answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
  page.join();
  if (!reply.ok) bench::fail("list_workspaces: " + reply.body);
  for (;;) {
    long long left = 0;
    {
      Result<StoreGuard> guard = lock_database(*state);
      left = waiting(guard->db());
    }
    if (left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  s.settled_s = std::chrono::duration<double>(Clock::now() - begun).count();
  return s;
}

}  // namespace

int main() {
  std::vector<std::pair<const char*, int>> cases = {{"none", 0}, {"1k", 1000}, {"10k", 10000}};
  double none_ms = 0;
  for (const auto& [label, sources] : cases) {
    testing::TempDir tmp;
    const std::string store = prepare(tmp.path(), sources);
    const Start s = start_on(tmp.path(), store);
    std::fprintf(stderr, "%d sources: first answer %.1f ms, all settled %.2f s\n", sources, s.first_answer_ms,
                 s.settled_s);
    std::printf("start_first_answer_%s ms=%.1f\n", label, s.first_answer_ms);
    if (sources == 0) none_ms = s.first_answer_ms;
    if (sources == 10000) std::printf("start_first_answer_10k_vs_none ratio=%.2f\n", s.first_answer_ms / none_ms);
  }
  return 0;
}
