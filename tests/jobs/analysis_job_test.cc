/*
 * Tests run_analysis_job on a temporary folder registered as a workspace whose naming template is
 * '{title}'. Each test first indexes the folder with run_scan_job, because analysis works from the
 * stored file rows, then runs the job with a RecordingSink so progress payloads can be compared
 * exactly. Cases cover the status given to each file, which requested ids are accepted, the file
 * cap for the remote provider, stopping when a file changed or cannot be hashed after the scan,
 * cancellation between files and during one extraction, the next_requested_file cursor, and
 * refusal while the job lock is held.
 */
#include "jobs/analysis_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "database/queries.h"
#include "jobs/scan_job.h"
#include "support/documents.h"
#include "support/recording_sink.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSink;
using testing::StoreFixture;
using testing::TempDir;

// Builds the exact payload of a progress event, e.g. progress("extract", 1, 3) gives
// {"phase":"extract","current":1,"total":3}.
std::string progress(const char* phase, int current, int total) {
  return std::string("{\"phase\":\"") + phase + "\",\"current\":" + std::to_string(current) +
         ",\"total\":" + std::to_string(total) + "}";
}

class AnalysisTest : public ::testing::Test {
 protected:
  // With the '{title}' template, a suggestion comes from the document's first line, which is why
  // notes.txt is offered Quarterly_Plan.txt.
  AnalysisTest() {
    auto guard = store.lock();
    workspace_id = insert_workspace(guard.db(), "W", folder.path().string(), false)->id;
    EXPECT_TRUE(guard.db().execute("UPDATE workspaces SET naming_template='{title}'").ok());
  }

  // Scans the folder and answers the listed files by name.
  std::map<std::string, FileRecord> scan() {
    // An empty AppHandle keeps scan events out of the sink, so the sink holds only the analysis
    // job's events.
    Result<ScanResult> r = run_scan_job(store.state, AppHandle{}, workspace_id);
    EXPECT_TRUE(r.ok()) << r.message();
    std::map<std::string, FileRecord> by_name;
    if (r.ok()) {
      for (auto& f : r->files) by_name[f.name] = f;
    }
    return by_name;
  }

  // nullopt analyses the whole workspace; a list limits the run to those ids.
  Result<AnalyzeResult> analyze(const std::optional<std::vector<std::string>>& ids = std::nullopt) {
    return run_analysis_job(store.state, sink.handle(), workspace_id, ids);
  }

  // Reads the row back from the store to see what the job committed, not what it returned.
  FileRecord reload(const std::string& id) {
    auto guard = store.lock();
    return *get_file(guard.db(), id);
  }

  void set_provider(const std::string& provider) {
    auto guard = store.lock();
    Settings s = *load_settings(guard.db());
    s.aiProvider = provider;
    // Port 1 on the loopback address keeps any remote call local and failing; the tests here only
    // need the provider to be set.
    s.apiEndpoint = "http://127.0.0.1:1/v1";  // nothing listens there
    ASSERT_TRUE(store_settings(guard.db(), s).ok());
  }

  StoreFixture store;
  TempDir folder;
  RecordingSink sink;
  std::string workspace_id;
};

TEST_F(AnalysisTest, AnalysesTheWholeWorkspaceWithEachStatus) {
  folder.write("Quarterly_Plan.txt", "Quarterly Plan\nbody text");
  folder.write("notes.txt", "Quarterly Plan\nother body");
  testing::write_blank_pdf(folder.path() / "scan.pdf");
  auto files = scan();
  ASSERT_EQ(files.size(), 3u);

  Result<AnalyzeResult> r = analyze();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->analyzed, 3u);
  ASSERT_EQ(r->files.size(), 3u);
  std::map<std::string, FileRecord> after;
  for (auto& f : r->files) after[f.name] = f;

  // Quarterly_Plan.txt already matches its title and gets no_change; notes.txt shares the title
  // and gets it as a suggestion, with its own extension.
  EXPECT_EQ(after["Quarterly_Plan.txt"].status, "no_change");
  EXPECT_EQ(after["notes.txt"].status, "suggested");
  ASSERT_TRUE(after["notes.txt"].analysis.has_value());
  EXPECT_EQ(after["notes.txt"].analysis->suggestedName, "Quarterly_Plan.txt");
  EXPECT_EQ(after["notes.txt"].extractError, std::nullopt);

  // The blank PDF has no text to extract: it is marked parse_failed, yet still gets an analysis
  // whose reasoning summary ends with the extraction note.
  const FileRecord& pdf = after["scan.pdf"];
  EXPECT_EQ(pdf.status, "parse_failed");
  EXPECT_EQ(pdf.extractError, std::optional<std::string>("暂不支持扫描型 PDF 文本识别。"));
  ASSERT_TRUE(pdf.analysis.has_value());
  const std::string note = " 文本提取状态：暂不支持扫描型 PDF 文本识别。";
  ASSERT_GE(pdf.analysis->reasoningSummary.size(), note.size());
  EXPECT_EQ(pdf.analysis->reasoningSummary.substr(pdf.analysis->reasoningSummary.size() - note.size()), note);

  // Names in list order: Quarterly_Plan.txt, notes.txt, scan.pdf (ASCII case ignored).
  EXPECT_EQ(sink.payloads(), (std::vector<std::string>{progress("extract", 1, 3), progress("analyze", 1, 3),
                                                       progress("extract", 2, 3), progress("analyze", 2, 3),
                                                       progress("extract", 3, 3), progress("analyze", 3, 3)}));
  // The first activity entry is expected to be this run's, counting all three files.
  auto guard = store.lock();
  Result<std::vector<ActivityEntry>> log = load_activity(guard.db(), workspace_id);
  EXPECT_EQ(log->front().kind, "analyze");
  EXPECT_EQ(log->front().message, "分析 3 个文件并生成命名建议。");
}

TEST_F(AnalysisTest, SelectionRules) {
  folder.write("a.txt", "alpha text");
  folder.write("b.txt", "beta text");
  folder.write("gone.txt", "will vanish");
  auto files = scan();
  fs::remove(folder.path() / "gone.txt");
  // The second scan records that gone.txt is no longer on disk.
  scan();  // gone.txt is now "missing"
  std::string other_file;
  {
    auto guard = store.lock();
    // A file in a second workspace, so one valid id can be paired with an id from elsewhere.
    const std::string other_ws = insert_workspace(guard.db(), "Other", std::nullopt, false)->id;
    ASSERT_TRUE(guard.db()
                    .execute("INSERT INTO files(id,workspace_id,path,name,extension,size,sha256,status) VALUES("
                             "'foreign','" + other_ws + "','/x/f.txt','f.txt','txt',1,'h','unanalysed')")
                    .ok());
  }
  // A missing file, another workspace's file and an unknown id each refuse the whole request, even
  // though a.txt is valid.
  for (const std::string& bad : {files["gone.txt"].id, std::string("foreign"), std::string("no-such-id")}) {
    EXPECT_EQ(analyze(std::vector<std::string>{files["a.txt"].id, bad}).message(), "所选文件不属于当前 Workspace。");
  }
  // An empty selection is refused with its own message.
  EXPECT_EQ(analyze(std::vector<std::string>{}).message(), "当前没有可分析的文件。");
  // Both refusals come before any progress event.
  EXPECT_TRUE(sink.events().empty());

  // Repeated ids count once, and the list's order wins over the request's.
  Result<AnalyzeResult> r = analyze(std::vector<std::string>{files["b.txt"].id, files["a.txt"].id, files["b.txt"].id});
  ASSERT_TRUE(r.ok()) << r.message();
  // b, a, b counts two files, so the first event's total is 2.
  EXPECT_EQ(r->analyzed, 2u);
  EXPECT_EQ(sink.payloads().front(), progress("extract", 1, 2));
  EXPECT_EQ(reload(files["a.txt"].id).status, "suggested");
}

TEST_F(AnalysisTest, RemoteProviderIsLimitedTo100Files) {
  // 101 files, one more than the remote limit.
  for (int i = 0; i < 101; ++i) folder.write("f" + std::to_string(i) + ".txt", "text " + std::to_string(i));
  scan();
  set_provider("openai");
  // The limit is checked before any event is sent.
  EXPECT_EQ(analyze().message(), "云端 AI 单次最多分析 100 个文件，请先选择分析范围。");
  EXPECT_TRUE(sink.events().empty());
  // The heuristic provider has no such limit.
  set_provider("heuristic");
  Result<AnalyzeResult> r = analyze();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->analyzed, 101u);
}

TEST_F(AnalysisTest, AFileChangedSinceTheScanStopsTheRun) {
  folder.write("a.txt", "alpha");
  folder.write("b.txt", "beta");
  folder.write("c.txt", "gamma");
  auto files = scan();
  for (const char* how : {"edit", "delete"}) {
    // A fresh sink per round, so each round's events are compared alone.
    sink = RecordingSink();
    if (std::string(how) == "edit") {
      // Changes b.txt's content after the scan recorded its hash.
      folder.write("b.txt", "beta edited");
    } else {
      // Rescans first so the edited content is indexed, then removes b.txt.
      scan();
      fs::remove(folder.path() / "b.txt");
    }
    Result<AnalyzeResult> r = analyze();
    ASSERT_FALSE(r.ok()) << how;
    EXPECT_EQ(r.message(), "b.txt 已变化，请重新扫描。") << how;
    // a.txt is extracted and analysed, the check fails on b.txt before its analyze event, and
    // c.txt is never reached.
    EXPECT_EQ(sink.payloads(), (std::vector<std::string>{progress("extract", 1, 3), progress("analyze", 1, 3)}));
    // a.txt's result stays stored after the run stops, while c.txt stays unanalysed.
    EXPECT_EQ(reload(files["a.txt"].id).status, "suggested");
    EXPECT_EQ(reload(files["c.txt"].id).status, "unanalysed");
  }
}

TEST_F(AnalysisTest, AFileThatCannotBeHashedAnswersTheHashFailure) {
  folder.write("a.txt", "alpha");
  folder.write("b.txt", "beta");
  scan();
  // Still there, but no longer a regular file: the hash itself fails.
  fs::remove(folder.path() / "b.txt");
  ASSERT_EQ(mkfifo((folder.path() / "b.txt").c_str(), 0600), 0);
  Result<AnalyzeResult> r = analyze();
  ASSERT_FALSE(r.ok());
  // rfind(..., 0) == 0 checks that the message starts with the hash-read prefix.
  EXPECT_EQ(r.message().rfind("无法读取文件用于哈希计算：", 0), 0u) << r.message();
}

TEST_F(AnalysisTest, CancelStopsBeforeTheNextFile) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) folder.write(name, name);
  auto files = scan();
  auto state = store.state;
  // Runs on every progress event and sets the flag at the first analyze event, so the run stops
  // before it starts b.txt.
  AppHandle cancel_after_first{[state](const std::string&, const std::string& payload) {
    if (payload.find("\"analyze\"") != std::string::npos) state->cancelFlag.store(true);
  }};
  Result<AnalyzeResult> r = run_analysis_job(store.state, cancel_after_first, workspace_id, std::nullopt);
  ASSERT_FALSE(r.ok());
  // The message counts only the files that were completed, here 1.
  EXPECT_EQ(r.message(), "分析已取消；已完成 1 个文件。");
  EXPECT_EQ(reload(files["a.txt"].id).status, "suggested");
  EXPECT_EQ(reload(files["b.txt"].id).status, "unanalysed");
  // The lock is free at once and the next run clears the flag.
  EXPECT_TRUE(analyze().ok());
}

TEST_F(AnalysisTest, CancelDuringAnExtractionEndsTheRunAsBeforeThatFile) {
  // A long document: without a check between its pages or slides it would be read to the end
  // and stored before the cancel is seen.
  std::vector<std::string> pages(200, "page text");
  // Each long file starts with "b_" so it sorts after a.txt and is the second of the two.
  testing::write_text_pdf(folder.path() / "b_long.pdf", pages);
  testing::write_pptx(folder.path() / "b_long.pptx", std::vector<std::string>(100, "slide text"));
  folder.write("a.txt", "alpha");
  for (const char* slow : {"b_long.pdf", "b_long.pptx"}) {
    SCOPED_TRACE(slow);
    auto files = scan();
    auto state = store.state;
    AppHandle cancel_at_slow{[state](const std::string&, const std::string& payload) {
      // The flag is set just as the second file's extraction starts, so only a check made during
      // that extraction can stop it.
      if (payload == progress("extract", 2, 2)) state->cancelFlag.store(true);
    }};
    Result<AnalyzeResult> r = run_analysis_job(store.state, cancel_at_slow, workspace_id,
                                               std::vector<std::string>{files["a.txt"].id, files[slow].id});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "分析已取消；已完成 1 个文件。");
    const FileRecord kept = reload(files[slow].id);
    // The cancelled file keeps its scan status and gets no analysis row.
    EXPECT_EQ(kept.status, "unanalysed");
    EXPECT_FALSE(kept.analysis.has_value());
    EXPECT_EQ(reload(files["a.txt"].id).status, "suggested");
  }
}

TEST(NextRequestedFile, StepsThroughTheRequestedFilesInListOrder) {
  // Four records with ids f0 to f3 and no other fields set.
  std::vector<FileRecord> files(4);
  for (std::size_t i = 0; i < files.size(); ++i) files[i].id = "f" + std::to_string(i);
  // "other" matches no record and the set's own order is ignored.
  const std::set<std::string> requested{"f3", "f1", "other"};
  std::size_t position = 0;
  std::vector<std::string> got;
  while (std::optional<FileRecord> f = next_requested_file(files, requested, position)) got.push_back(f->id);
  EXPECT_EQ(got, (std::vector<std::string>{"f1", "f3"}));
  // The cursor ends at the end of the list, and later calls keep returning nothing.
  EXPECT_EQ(position, files.size());
  EXPECT_FALSE(next_requested_file(files, requested, position).has_value());
}

TEST_F(AnalysisTest, RefusedWhileAnotherJobRuns) {
  folder.write("a.txt", "a");
  scan();
  // Holding the job lock for the rest of the test makes any new job a second one.
  std::optional<JobGuard> other = store.state->jobLock.try_lock();
  EXPECT_EQ(analyze().message(), "已有扫描或分析任务正在运行。");
}

}  // namespace
}  // namespace quorvane
