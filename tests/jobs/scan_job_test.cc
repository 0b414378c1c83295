/*
 * Exercises run_scan_job against a real store and temporary folders. The ScanTest fixture owns a
 * store, a document folder, a sink that records progress events and one workspace whose root is
 * that folder. Each test writes files, runs one or more scans and checks the returned ScanResult,
 * the rows left in the store, the activity log, the events and the warnings. The job and the tests
 * share store.state, so its cancelFlag and jobLock steer the job from outside.
 * CreationOrderedFolder and listing_order let one test control the order in which case twins are
 * listed.
 */
#include "jobs/scan_job.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <set>

#include "database/queries.h"
#include "jobs/folder_walk.h"
#include "support/analyses.h"
#include "support/recording_sink.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSink;
using testing::StoreFixture;
using testing::TempDir;

class ScanTest : public ::testing::Test {
 protected:
  // Members are built in declaration order before this body runs, so the store and folder already
  // exist when the workspace is inserted with the folder as its root.
  ScanTest() {
    auto guard = store.lock();
    Result<Workspace> w = insert_workspace(guard.db(), "W", folder.path().string(), false);
    workspace_id = w->id;
  }

  // Passing the sink's handle is what lets tests read the progress events the job emits.
  Result<ScanResult> scan() { return run_scan_job(store.state, sink.handle(), workspace_id); }

  // On failure this records the error but returns an empty result, so a test goes on and its later
  // lookups report the missing files instead of stopping.
  ScanResult scan_ok() {
    Result<ScanResult> r = scan();
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? std::move(r).value() : ScanResult{};
  }

  // Reads the stored settings and writes them back with only the subfolder flag changed, so the
  // other settings keep their values.
  void set_recursive(bool recursive) {
    auto guard = store.lock();
    Settings s = *load_settings(guard.db());
    s.scanSubdirectories = recursive;
    ASSERT_TRUE(store_settings(guard.db(), s).ok());
  }

  // A set makes comparisons independent of scan order; names differing only in case stay distinct
  // entries.
  static std::set<std::string> names(const ScanResult& r) {
    std::set<std::string> out;
    for (const auto& f : r.files) out.insert(f.name);
    return out;
  }

  // Returns a default record after the failure, so callers that read its id get an empty string.
  FileRecord file_named(const ScanResult& r, const std::string& name) {
    for (const auto& f : r.files) {
      if (f.name == name) return f;
    }
    ADD_FAILURE() << "no file " << name;
    return {};
  }

  // Reads the row from the store, so it also sees rows the scan no longer returns, such as missing
  // ones.
  std::string status_of(const std::string& id) {
    auto guard = store.lock();
    return get_file(guard.db(), id)->status;
  }

  // Counts every row in the table, whatever its workspace or status.
  std::int64_t row_count() {
    auto guard = store.lock();
    Result<Statement> s = Statement::prepare(guard.db(), "SELECT COUNT(*) FROM files");
    (void)s->step();
    return *s->column_int64(0);
  }

  StoreFixture store;
  TempDir folder;
  RecordingSink sink;
  std::string workspace_id;
};

// Extensions match without regard to case, while a bare ".pdf", ".md", a trailing ".bak" and no
// extension are all left out.
TEST_F(ScanTest, IndexesOnlySupportedDocuments) {
  for (const char* name : {"Report.PDF", ".pdf", "notes.md", "archive.pdf.bak", "a.txt", "b.docx", "c.pptx", "noext"}) {
    folder.write(name, name);
  }
  ScanResult r = scan_ok();
  EXPECT_EQ(names(r), (std::set<std::string>{"Report.PDF", "a.txt", "b.docx", "c.pptx"}));
  EXPECT_EQ(r.scanned, 4u);
  EXPECT_TRUE(r.warnings.empty());
  const FileRecord report = file_named(r, "Report.PDF");
  EXPECT_EQ(report.extension, "pdf");
  EXPECT_EQ(report.path, (folder.path() / "Report.PDF").string());
  // Each file holds its own name as content, so "Report.PDF" is 10 bytes.
  EXPECT_EQ(report.size, 10u);
  EXPECT_EQ(report.status, "unanalysed");
  // A SHA-256 digest as hex is 32 bytes times two characters.
  EXPECT_EQ(report.sha256.size(), 64u);
  ASSERT_TRUE(report.modifiedAt.has_value());
  // The last six characters of the timestamp are its offset, which must be UTC.
  EXPECT_EQ(report.modifiedAt->substr(report.modifiedAt->size() - 6), "+00:00");

  auto guard = store.lock();
  Result<std::vector<ActivityEntry>> log = load_activity(guard.db(), workspace_id);
  // One scan adds exactly one activity entry, and its message carries the counts 4 files and 0
  // skipped.
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].kind, "scan");
  EXPECT_EQ((*log)[0].message, "扫描文件夹：4 个文件，跳过 0 项。");
}

// Subfolders are scanned by default; once they are turned off, a file only reachable through them
// keeps its row, marked missing rather than deleted.
TEST_F(ScanTest, SubfoldersFollowTheSetting) {
  folder.write("top.txt", "1");
  folder.write("sub/deep/inner.txt", "2");
  EXPECT_EQ(names(scan_ok()), (std::set<std::string>{"top.txt", "inner.txt"}));
  set_recursive(false);
  const ScanResult flat = scan_ok();
  EXPECT_EQ(names(flat), (std::set<std::string>{"top.txt"}));
  auto guard = store.lock();
  Result<std::optional<IndexedFile>> inner =
      find_indexed_file(guard.db(), workspace_id, (folder.path() / "sub/deep/inner.txt").string());
  ASSERT_TRUE(inner->has_value());
  EXPECT_EQ((*inner)->status, "missing");
}

// c.txt is written first, yet a.txt becomes the original, so the order is by name, not by
// creation; once a.txt goes, b.txt takes its place.
TEST_F(ScanTest, DuplicatesPointAtTheFirstInNameOrder) {
  folder.write("c.txt", "same");
  folder.write("a.txt", "same");
  folder.write("b.txt", "same");
  folder.write("other.txt", "different");
  ScanResult r = scan_ok();
  const std::string a = file_named(r, "a.txt").id;
  EXPECT_EQ(file_named(r, "a.txt").duplicateOf, std::nullopt);
  EXPECT_EQ(file_named(r, "b.txt").duplicateOf, std::optional<std::string>(a));
  EXPECT_EQ(file_named(r, "c.txt").duplicateOf, std::optional<std::string>(a));
  EXPECT_EQ(file_named(r, "other.txt").duplicateOf, std::nullopt);

  fs::remove(folder.path() / "a.txt");
  r = scan_ok();
  const std::string b = file_named(r, "b.txt").id;
  EXPECT_EQ(file_named(r, "b.txt").duplicateOf, std::nullopt);
  EXPECT_EQ(file_named(r, "c.txt").duplicateOf, std::optional<std::string>(b));
  EXPECT_EQ(status_of(a), "missing");
}

// Three files get an analysis and an extract error; then one changes content and one is renamed to
// an unsupported extension.
TEST_F(ScanTest, ChangedVanishedAndReturningFiles) {
  folder.write("changed.txt", "v1");
  folder.write("kept.txt", "same");
  folder.write("gone.txt", "bye");
  ScanResult r = scan_ok();
  const std::string changed = file_named(r, "changed.txt").id;
  const std::string kept = file_named(r, "kept.txt").id;
  const std::string gone = file_named(r, "gone.txt").id;
  {
    auto guard = store.lock();
    for (const std::string& id : {changed, kept, gone}) {
      ASSERT_TRUE(
          store_analysis(guard.db(), testing::make_analysis(id, "a.txt"), "organized", std::string("old error")).ok());
    }
  }
  folder.write("changed.txt", "v2");
  fs::rename(folder.path() / "gone.txt", folder.path() / "elsewhere.md");
  r = scan_ok();
  const FileRecord c = file_named(r, "changed.txt");
  EXPECT_EQ(c.id, changed);
  // New content resets the status and drops both the analysis and the old error.
  EXPECT_EQ(c.status, "unanalysed");
  EXPECT_FALSE(c.analysis.has_value());
  EXPECT_EQ(c.extractError, std::nullopt);
  const FileRecord k = file_named(r, "kept.txt");
  EXPECT_EQ(k.status, "organized");
  EXPECT_TRUE(k.analysis.has_value());
  EXPECT_EQ(k.extractError, std::optional<std::string>("old error"));
  EXPECT_EQ(status_of(gone), "missing");

  // Renaming it back with the same content finds the old row again.
  fs::rename(folder.path() / "elsewhere.md", folder.path() / "gone.txt");
  r = scan_ok();
  const FileRecord back = file_named(r, "gone.txt");
  EXPECT_EQ(back.id, gone);
  EXPECT_EQ(back.status, "unanalysed");
  EXPECT_TRUE(back.analysis.has_value());  // same content: the analysis stays
}

TEST_F(ScanTest, AnEmptiedFolderMarksEveryRowMissing) {
  folder.write("a.txt", "a");
  folder.write("sub/b.pdf", "b");
  ScanResult first = scan_ok();
  fs::remove(folder.path() / "a.txt");
  fs::remove_all(folder.path() / "sub");
  const ScanResult r = scan_ok();
  EXPECT_EQ(r.scanned, 0u);
  EXPECT_TRUE(r.warnings.empty());
  for (const auto& f : first.files) EXPECT_EQ(status_of(f.id), "missing");
  auto guard = store.lock();
  // After two scans the first entry shows 0 files, so the log starts with the newest scan.
  EXPECT_EQ(load_activity(guard.db(), workspace_id)->front().message, "扫描文件夹：0 个文件，跳过 0 项。");
}

// Renaming only the case keeps the row's id while its name and path follow the new spelling.
TEST_F(ScanTest, CaseOnlyRenameKeepsTheRowAndFollowsThePath) {
  folder.write("Plan.pdf", "x");
  const std::string id = file_named(scan_ok(), "Plan.pdf").id;
  fs::rename(folder.path() / "Plan.pdf", folder.path() / "PLAN.pdf");
  const ScanResult r = scan_ok();
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].id, id);
  EXPECT_EQ(r.files[0].name, "PLAN.pdf");
  EXPECT_EQ(r.files[0].path, (folder.path() / "PLAN.pdf").string());
}

// A folder whose listing order follows the order in which its entries were made, where the
// machine has such a file system (tmpfs); else an ordinary temporary folder.
class CreationOrderedFolder {
 public:
  // The folder counts as ordered only when /dev/shm exists and is tmpfs; mkdtemp replaces the
  // XXXXXX in place, and canonical resolves any links in the result.
  CreationOrderedFolder() {
    struct statfs fs_info {};
    ordered_ = statfs("/dev/shm", &fs_info) == 0 && fs_info.f_type == TMPFS_MAGIC;
    std::string tmpl = ordered_ ? "/dev/shm/quorvane-order-XXXXXX" : (fallback_.path() / "ordered-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
  }
  // The error_code overload keeps cleanup from throwing; the fallback TempDir is removed by its
  // own destructor afterwards.
  ~CreationOrderedFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  bool ordered() const { return ordered_; }

 private:
  TempDir fallback_;
  bool ordered_ = false;
  fs::path path_;
};

// Walks only the top level and returns true from the callback so the walk goes on, keeping regular
// files in the order they are visited.
std::vector<std::string> listing_order(const fs::path& dir) {
  std::vector<std::string> names;
  walk_folder(dir.string(), false, [&](const WalkItem& item) {
    if (item.kind == WalkItem::Kind::kRegularFile) names.push_back(item.name);
    return true;
  });
  return names;
}

// The stored "a.txt" and a newcomer "A.txt" are case twins; recreating "a.txt" after its twin
// makes it the later of the two in a creation-ordered folder. In both orders the row with the
// stored path and its analysis must survive, and the twin is counted as one skipped entry.
TEST_F(ScanTest, TheCaseTwinWithTheStoredPathKeepsTheRowInEitherListingOrder) {
  std::set<std::vector<std::string>> orders_seen;
  for (bool stored_name_listed_last : {false, true}) {
    SCOPED_TRACE(stored_name_listed_last);
    CreationOrderedFolder dir;
    std::string ws;
    {
      auto guard = store.lock();
      ws = insert_workspace(guard.db(), "W2", dir.path().string(), false)->id;
    }
    const fs::path stored = dir.path() / "a.txt";
    std::ofstream(stored) << "analysed";
    Result<ScanResult> first = run_scan_job(store.state, AppHandle{}, ws);
    ASSERT_TRUE(first.ok() && first->files.size() == 1) << first.message();
    const std::string id = first->files[0].id;
    {
      auto guard = store.lock();
      ASSERT_TRUE(store_analysis(guard.db(), testing::make_analysis(id, "a.txt"), "organized", std::nullopt).ok());
    }
    std::ofstream(dir.path() / "A.txt") << "newcomer";
    if (stored_name_listed_last) {  // made again after its twin, same content
      fs::remove(stored);
      std::ofstream(stored) << "analysed";
    }
    orders_seen.insert(listing_order(dir.path()));

    // Scanning twice shows the choice does not flip between scans.
    for (int rescan = 0; rescan < 2; ++rescan) {
      Result<ScanResult> r = run_scan_job(store.state, AppHandle{}, ws);
      ASSERT_TRUE(r.ok()) << r.message();
      ASSERT_EQ(r->files.size(), 1u);
      EXPECT_EQ(r->files[0].id, id);
      EXPECT_EQ(r->files[0].path, stored.string());
      EXPECT_EQ(r->files[0].name, "a.txt");
      EXPECT_EQ(r->files[0].status, "organized");
      EXPECT_TRUE(r->files[0].analysis.has_value());
      EXPECT_EQ(r->warnings, (std::vector<std::string>{"有 1 个文件或目录无法读取，已跳过。请检查权限后重新扫描。"}));
    }
    // The skip comes after the first pass, so without a creation-ordered folder only one order is
    // tried.
    if (!dir.ordered()) GTEST_SKIP() << "no file system here lists entries in creation order";
  }
  EXPECT_EQ(orders_seen.size(), 2u) << "both listing orders were to be tried";
}

TEST_F(ScanTest, LinksSpecialFilesAndUnreadableNamesAreNotIndexed) {
  folder.write("real.txt", "r");
  folder.write("linked/inside.txt", "i");
  TempDir outside;
  const fs::path target = outside.write("outside.txt", "o");
  fs::create_symlink(target, folder.path() / "link.txt");
  fs::create_directory_symlink(folder.path() / "linked", folder.path() / "dirlink");
  ASSERT_EQ(mkfifo((folder.path() / "pipe.txt").c_str(), 0600), 0);
  // A byte that is not valid UTF-8 gives a name the scan cannot read.
  folder.write("bad\xff.txt", "not unicode");
  folder.write("Twin.txt", "1");
  folder.write("twin.txt", "2");

  const ScanResult r = scan_ok();
  std::set<std::string> got = names(r);
  EXPECT_TRUE(got.count("real.txt"));
  EXPECT_TRUE(got.count("inside.txt"));
  EXPECT_EQ(got.count("link.txt") + got.count("pipe.txt") + got.count("outside.txt"), 0u);
  // Of the twins one is indexed and the other joins the bad name in the two skipped entries of the
  // warning.
  EXPECT_EQ(got.count("Twin.txt") + got.count("twin.txt"), 1u);  // one row for paths equal but for case
  EXPECT_EQ(r.files.size(), 3u);                                // inside.txt only once: dirlink not entered
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "有 2 个文件或目录无法读取，已跳过。请检查权限后重新扫描。");
}

// The unreadable name counts in the total of 4 but sends no event, so three files give three
// events.
TEST_F(ScanTest, ProgressSkipsUnreadableFilesWithoutAnEvent) {
  folder.write("a.txt", "a");
  folder.write("b.txt", "b");
  folder.write("c.txt", "c");
  folder.write("bad\xfe.txt", "x");
  scan_ok();
  const auto payloads = sink.payloads();
  ASSERT_EQ(payloads.size(), 3u);
  std::vector<int> currents;
  for (const auto& e : sink.events()) {
    EXPECT_EQ(e.name, "quorvane-progress");
    EXPECT_NE(e.payload.find("\"phase\":\"scan\""), std::string::npos);
    EXPECT_NE(e.payload.find("\"total\":4}"), std::string::npos) << e.payload;
    // The number is read just after the ten characters of "\"current\":".
    currents.push_back(std::stoi(e.payload.substr(e.payload.find("\"current\":") + 10)));
  }
  EXPECT_TRUE(std::is_sorted(currents.begin(), currents.end()));
  EXPECT_LE(currents.back(), 4);
}

// Covers a workspace with no root, a root that does not exist, a root that is a file and an
// unknown workspace id.
TEST_F(ScanTest, FolderProblems) {
  {
    auto guard = store.lock();
    ASSERT_TRUE(guard.db().execute("UPDATE workspaces SET root_path=NULL").ok());
  }
  EXPECT_EQ(scan().message(), "请先选择 Workspace 文件夹。");
  store.exec("UPDATE workspaces SET root_path='" + (folder.path() / "absent").string() + "'");
  // The message carries the system's text for the failed access.
  EXPECT_EQ(scan().message(), std::string("Workspace 文件夹无法访问：") + std::strerror(ENOENT));

  // A root that is a file is an unreadable folder, not a document.
  const fs::path file = folder.write("root.txt", "x");
  store.exec("UPDATE workspaces SET root_path='" + file.string() + "'");
  const ScanResult r = scan_ok();
  EXPECT_TRUE(r.files.empty());
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(run_scan_job(store.state, sink.handle(), "nope").message(), "Workspace 不存在。");
}

// Writes 10001 empty supported files, one more than the limit the message names.
TEST_F(ScanTest, TooManyFilesIsRefusedWithNothingWritten) {
  for (int i = 0; i <= 10000; ++i) {
    const std::string name = (folder.path() / ("f" + std::to_string(i) + ".txt")).string();
    FILE* f = std::fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  EXPECT_EQ(scan().message(), "此文件夹包含超过 10000 个受支持文件，请缩小扫描范围。");
  // The refusal comes before any row is written or any progress is sent.
  EXPECT_EQ(row_count(), 0);
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(ScanTest, CancelDuringIndexingKeepsWhatWasStored) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) folder.write(name, name);
  auto state = store.state;
  // The sink callback raises the cancel on the first progress event, so exactly one file has been
  // stored when the job stops.
  AppHandle cancel_on_first{[state](const std::string&, const std::string&) { state->cancelFlag.store(true); }};
  Result<ScanResult> r = run_scan_job(store.state, cancel_on_first, workspace_id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "扫描已取消；已索引 1 个文件。");
  EXPECT_EQ(row_count(), 1);
  // The job lock is free again and a new scan clears the flag.
  EXPECT_EQ(scan_ok().files.size(), 3u);
}

TEST_F(ScanTest, CancelDuringTheWalkWritesNothing) {
  for (const char* name : {"a.txt", "b.txt"}) folder.write(name, name);
  // The cancel lands with the scan's first statement on the store: after the scan has cleared
  // the flag at its start, before the walk has looked at anything.
  auto raise_cancel = [](unsigned, void* flag, void*, void*) {
    static_cast<std::atomic<bool>*>(flag)->store(true);
    return 0;
  };
  {
    auto guard = store.lock();
    sqlite3_trace_v2(guard.db().handle(), SQLITE_TRACE_STMT, raise_cancel, &store.state->cancelFlag);
  }
  Result<ScanResult> r = scan();
  {
    // The hook is removed before row_count, so its statement does not raise the flag again.
    auto guard = store.lock();
    sqlite3_trace_v2(guard.db().handle(), 0, nullptr, nullptr);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "扫描已取消；已发现 0 个受支持文件。");
  EXPECT_EQ(row_count(), 0);
}

// The guard stays alive for the whole test, so the job finds the lock already taken.
TEST_F(ScanTest, RefusedWhileAnotherJobHoldsTheLock) {
  std::optional<JobGuard> other = store.state->jobLock.try_lock();
  ASSERT_TRUE(other);
  // Setting the flag first shows the refused scan never reaches the step that clears it.
  store.state->cancelFlag.store(true);
  EXPECT_EQ(scan().message(), "已有扫描或分析任务正在运行。");
  EXPECT_TRUE(store.state->cancelFlag.load());  // untouched
}

// A missing time stays missing; 120000000 nanoseconds appear as .120, three digits of
// milliseconds, with the UTC offset.
TEST(FileTimes, TakeTheTimestampForm) {
  EXPECT_EQ(file_time_to_rfc3339(std::nullopt), std::nullopt);
  struct statx_timestamp t {};
  t.tv_sec = 1740816930;
  t.tv_nsec = 120000000;
  EXPECT_EQ(file_time_to_rfc3339(t), std::optional<std::string>("2025-03-01T08:15:30.120+00:00"));
}

}  // namespace
}  // namespace quorvane
