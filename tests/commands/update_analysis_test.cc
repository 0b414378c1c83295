/*
 * Tests update_analysis on the command-test fixture, using one parse_failed PDF whose stored
 * analysis renders through the '{title}_{version}' template. Accepted patches are trimmed and
 * re-rendered, marked manual, and stored, and the reply matches the stored record. Accepted
 * patches also drop that workspace's previews. Refused patches store nothing. The tests also cover
 * refusal order before the patch and how long a typed name lasts. Store failures keep the
 * statements run before them and free the job lock.
 */
#include "commands/update_analysis.h"

#include <gtest/gtest.h>

#include "commands/command_test.h"
#include "commands/naming_template_command.h"
#include "records/json.h"

namespace quorvane {
namespace {

using testing::CommandTest;

class UpdateAnalysisTest : public CommandTest {
 protected:
  UpdateAnalysisTest() {
    store.exec("UPDATE workspaces SET naming_template='{title}_{version}'");
    // The file starts parse_failed with an extract error, which corrections must keep.
    file_id = add_file("a.pdf", "parse_failed", "无法读取");
    stored = add_analysis(file_id);
    add_preview(workspace_id);
  }

  // Puts the file back as the analysis left it.
  void reset() {
    auto guard = store.lock();
    ASSERT_TRUE(store_analysis(guard.db(), stored, "parse_failed", std::string("无法读取")).ok());
  }

  std::string file_json() { return to_json(serialize_file_record, file(file_id)); }

  std::string file_id;
  FileAnalysis stored;
};

// Helpers that build a patch with one field set and the rest left empty.
AnalysisPatch title(const std::string& t) {
  AnalysisPatch p;
  p.title = t;
  return p;
}
AnalysisPatch named(const std::string& n) {
  AnalysisPatch p;
  p.suggestedName = n;
  return p;
}
AnalysisPatch folder_patch(const std::string& f) {
  AnalysisPatch p;
  p.suggestedFolder = f;
  return p;
}

TEST_F(UpdateAnalysisTest, AcceptedCorrections) {
  struct Case {
    const char* what;
    AnalysisPatch patch;
    std::string name;
    std::string status;
  };
  AnalysisPatch both = title("新标题");
  both.suggestedName = "typed.pdf";
  AnalysisPatch fields;
  fields.detectedProject = " 项目 ";
  fields.version = "\u3000v9\n";
  fields.detectedDate = "2026";
  const std::string long_title(300, 'x');
  // With title and version from the stored analysis, an empty patch renders "计划_v1.pdf". A blank
  // title drops the field and its separator, giving "v1.pdf". 236 chars plus ".pdf" is 240 and
  // accepted, and a 300-char title is cut to 196 plus ".pdf". A name equal to the current one,
  // after trimming, gives no_change; a case-only difference counts as a change.
  const std::vector<Case> cases = {
      {"empty patch re-renders", AnalysisPatch{}, "计划_v1.pdf", "suggested"},
      {"trimmed title reaches the name", title(" \t新标题\u00a0"), "新标题_v1.pdf", "suggested"},
      {"blank title empties it", title("  "), "v1.pdf", "suggested"},
      {"typed name wins over a new title", both, "typed.pdf", "suggested"},
      {"other fields trimmed", fields, "计划_v9.pdf", "suggested"},
      {"extension case ignored", named("X.PDF"), "X.PDF", "suggested"},
      {"the current name", named(" a.pdf "), "a.pdf", "no_change"},
      {"case-only difference", named("A.pdf"), "A.pdf", "suggested"},
      {"240 units typed", named(std::string(236, 'n') + ".pdf"), std::string(236, 'n') + ".pdf", "suggested"},
      {"long title cut to fit", title(long_title), std::string(196, 'x') + ".pdf", "suggested"},
      {"trimmed folder", folder_patch("  02_产品资料 "), "计划_v1.pdf", "suggested"},
      {"empty folder", folder_patch(""), "计划_v1.pdf", "suggested"},
      {"two segments", folder_patch("a\\b"), "计划_v1.pdf", "suggested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // A fresh preview each case, so each case is checked to drop it.
    add_preview(workspace_id);
    Result<FileRecord> r = update_analysis(state(), file_id, c.patch);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(to_json(serialize_file_record, *r), file_json()) << "the answer is what the store holds";
    EXPECT_EQ(r->status, c.status);
    // The extract error survives every correction.
    EXPECT_EQ(r->extractError, "无法读取");
    const FileAnalysis& a = *r->analysis;
    EXPECT_EQ(a.suggestedName, c.name);
    EXPECT_EQ(a.provider, "manual");
    EXPECT_EQ(a.reasoningSummary, "用户手动修改了分析建议。");
    // Confidence and original name are carried over from the stored analysis.
    EXPECT_EQ(a.confidence, stored.confidence);
    EXPECT_EQ(a.originalName, stored.originalName);
    EXPECT_EQ(count("SELECT COUNT(*) FROM previews WHERE workspace_id=?1"), 0);
  }
  reset();
  // Fields other than title and name are only trimmed, including the U+3000 space and newline in "
  // v9"; title and folder are untouched.
  ASSERT_TRUE(update_analysis(state(), file_id, fields).ok());
  const FileAnalysis a = *file(file_id).analysis;
  EXPECT_EQ(a.detectedProject, "项目");
  EXPECT_EQ(a.version, "v9");
  EXPECT_EQ(a.title, "计划");
  EXPECT_EQ(a.suggestedFolder, "01_项目计划");
}

TEST_F(UpdateAnalysisTest, RefusedCorrectionsStoreNothing) {
  struct Case {
    AnalysisPatch patch;
    const char* message;
  };
  // One char past the accepted length, 237 plus ".pdf", is refused. Names without the original
  // extension, parent or absolute folders, a bad segment and a 301-char folder each have their own
  // message.
  const std::vector<Case> cases = {
      {named(""), "建议文件名为空或过长。"},
      {named(" \t "), "建议文件名为空或过长。"},
      {named(std::string(237, 'n') + ".pdf"), "建议文件名为空或过长。"},
      {named("a.docx"), "建议文件名必须保留原扩展名。"},
      {named("a"), "建议文件名必须保留原扩展名。"},
      {folder_patch("../x"), "建议目录不能包含上级或绝对路径。"},
      {folder_patch("/x"), "建议目录不能包含上级或绝对路径。"},
      {folder_patch("\\x"), "建议目录不能包含上级或绝对路径。"},
      {folder_patch("a b"), "建议目录包含无效路径片段。"},
      {folder_patch(std::string(301, 'f')), "建议目录必须位于 Workspace 内。"},
  };
  const std::string before = file_json();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(update_analysis(state(), file_id, c.patch).message(), c.message);
  }
  EXPECT_EQ(file_json(), before);
  // No preview was dropped by a refusal.
  EXPECT_EQ(count("SELECT COUNT(*) FROM previews WHERE workspace_id=?1"), 1);
}

TEST_F(UpdateAnalysisTest, RefusalsBeforeThePatch) {
  {
    std::optional<JobGuard> job = state().jobLock.try_lock();
    // The job lock is checked before the id is looked up.
    EXPECT_EQ(update_analysis(state(), "unknown", AnalysisPatch{}).message(), "扫描或分析任务运行期间不能修改建议。");
  }
  EXPECT_EQ(update_analysis(state(), "unknown", AnalysisPatch{}).message(), "文件索引不存在，请重新扫描。");
  // The id is not trimmed, so a trailing space misses.
  EXPECT_EQ(update_analysis(state(), file_id + " ", AnalysisPatch{}).message(), "文件索引不存在，请重新扫描。");

  const std::string gone = add_file("gone.pdf", "missing");
  add_analysis(gone);
  // A missing file is refused as unknown, and its status stays missing.
  EXPECT_EQ(update_analysis(state(), gone, AnalysisPatch{}).message(), "文件索引不存在，请重新扫描。");
  EXPECT_EQ(file(gone).status, "missing");

  const std::string fresh = add_file("fresh.pdf");
  EXPECT_EQ(update_analysis(state(), fresh, AnalysisPatch{}).message(), "请先分析文件。");
  // An analysis row whose JSON can't be read counts as no analysis.
  store.exec("UPDATE analysis_results SET json='{\"fileId\":1}' WHERE file_id='" + file_id + "'");
  EXPECT_EQ(update_analysis(state(), file_id, AnalysisPatch{}).message(), "请先分析文件。");
  EXPECT_EQ(count("SELECT COUNT(*) FROM previews WHERE workspace_id=?1"), 1);
}

TEST_F(UpdateAnalysisTest, ManualSuggestionsLastUntilTheNextCorrection) {
  ASSERT_TRUE(update_analysis(state(), file_id, named("typed.pdf")).ok());
  // Changing the template leaves a typed name in place.
  ASSERT_TRUE(set_workspace_naming_template(state(), workspace_id, "{version}").ok());
  EXPECT_EQ(file(file_id).analysis->suggestedName, "typed.pdf");
  Result<FileRecord> r = update_analysis(state(), file_id, title("T"));
  ASSERT_TRUE(r.ok()) << r.message();
  // The next correction re-renders: with template "{version}" the typed name becomes "v1.pdf".
  EXPECT_EQ(r->analysis->suggestedName, "v1.pdf") << "a re-render replaces the typed name";
}

TEST_F(UpdateAnalysisTest, OnlyTheFilesWorkspaceLosesItsPreviews) {
  const Workspace other = [&] {
    auto guard = store.lock();
    return *insert_workspace(guard.db(), "Other", std::nullopt, false);
  }();
  add_preview(other.id);
  ASSERT_TRUE(update_analysis(state(), file_id, AnalysisPatch{}).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM previews WHERE workspace_id=?1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM previews WHERE workspace_id!=?1"), 1);
  // A correction writes no activity entry.
  EXPECT_TRUE(activity().empty());
}

TEST_F(UpdateAnalysisTest, StoreFailures) {
  // Deleting previews fails after the analysis was written.
  fail_on("DELETE", "previews", "no delete");
  EXPECT_EQ(update_analysis(state(), file_id, named("kept.pdf")).message(), "no delete");
  EXPECT_EQ(file(file_id).analysis->suggestedName, "kept.pdf") << "the correction is stored";
  EXPECT_EQ(count("SELECT COUNT(*) FROM previews WHERE workspace_id=?1"), 1);

  // This time the status update fails; the analysis row is written before it.
  fail_on("UPDATE", "files", "no status");
  EXPECT_EQ(update_analysis(state(), file_id, named("next.pdf")).message(), "no status");
  // "suggested" is the status left by the previous correction.
  EXPECT_EQ(file(file_id).status, "suggested") << "the status of the earlier correction";
  EXPECT_TRUE(state().jobLock.try_lock().has_value());

  poison_store();
  EXPECT_EQ(update_analysis(state(), file_id, AnalysisPatch{}).message(), "本地数据库暂时不可用。");
}

}  // namespace
}  // namespace quorvane
