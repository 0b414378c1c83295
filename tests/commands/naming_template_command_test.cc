/*
 * Tests set_workspace_naming_template on the command-test fixture. The refusal order is template
 * checks, then the job lock, then the workspace lookup. A new template re-renders stored
 * suggestions and moves file statuses. The workspace's previews are dropped and one activity entry
 * is written. Statements run before a store failure stay applied.
 */
#include "commands/naming_template_command.h"

#include <gtest/gtest.h>

#include "commands/command_test.h"

namespace quorvane {
namespace {

using testing::CommandTest;

class NamingTemplateTest : public CommandTest {
 protected:
  // An analysed file whose analysis has `provider` and `title`.
  std::string analysed(const std::string& name, const std::string& status, const std::string& provider,
                       const std::string& title = "计划", const std::optional<std::string>& error = std::nullopt) {
    // The file's status and error come from the store_analysis call below, not from add_file
    // alone.
    const std::string id = add_file(name, status, error);
    FileAnalysis a = add_analysis(id, provider);
    a.title = title;
    auto guard = store.lock();
    EXPECT_TRUE(store_analysis(guard.db(), a, status, error).ok());
    return id;
  }
};

TEST_F(NamingTemplateTest, ValidationComesFirstThenTheJobLock) {
  // Held job lock: the two bad templates are refused first, and only the valid one reaches the
  // lock check.
  std::optional<JobGuard> job = state().jobLock.try_lock();
  EXPECT_EQ(set_workspace_naming_template(state(), workspace_id, "{nope}").message(), "不支持的命名字段：{nope}");
  EXPECT_EQ(set_workspace_naming_template(state(), workspace_id, "").message(), "命名模板应为 1–120 个字符。");
  EXPECT_EQ(set_workspace_naming_template(state(), workspace_id, "{title}").message(),
            "扫描或分析任务运行期间不能更改模板。");
  // With the lock free, an unknown workspace id is the next refusal.
  job.reset();
  EXPECT_EQ(set_workspace_naming_template(state(), "no-such-id", "{title}").message(), "Workspace 不存在。");
  // None of the refusals changed the stored template.
  EXPECT_EQ(workspace(workspace_id).namingTemplate, default_settings().defaultNamingTemplate);
}

TEST_F(NamingTemplateTest, ReRendersSuggestionsTheAnalysisMade) {
  struct Expected {
    std::string id;
    std::string name;
    std::string status;
    std::optional<std::string> error;
  };
  // Heuristic and openai analyses are re-rendered. A render equal to the current name gives
  // no_change; parse_failed and organized go back to suggested, and the extract error is kept.
  // Manual and missing files keep their old name, and an unanalysed file stays without an
  // analysis.
  const std::vector<Expected> cases = {
      {analysed("a.docx", "suggested", "heuristic"), "计划.docx", "suggested", std::nullopt},
      {analysed("b.pdf", "no_change", "openai"), "计划.pdf", "suggested", std::nullopt},
      {analysed("计划.docx", "suggested", "heuristic"), "计划.docx", "no_change", std::nullopt},
      {analysed("plan.txt", "suggested", "heuristic", "Plan"), "Plan.txt", "suggested", std::nullopt},
      {analysed("p.pdf", "parse_failed", "heuristic", "计划", "broken"), "计划.pdf", "suggested", "broken"},
      {analysed("o.docx", "organized", "heuristic"), "计划.docx", "suggested", std::nullopt},
      {analysed("m.docx", "suggested", "manual"), "old.docx", "suggested", std::nullopt},
      {analysed("gone.docx", "missing", "heuristic"), "old.docx", "missing", std::nullopt},
      {add_file("new.docx"), "", "unanalysed", std::nullopt},
  };
  // A preview that the template change must drop.
  add_preview(workspace_id);

  // Stored with its spaces, while rendered names come out trimmed: " {title} " gives "计划.docx".
  Result<Workspace> r = set_workspace_naming_template(state(), workspace_id, " {title} ");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->namingTemplate, " {title} ");

  for (const Expected& c : cases) {
    const FileRecord f = file(c.id);
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.extractError, c.error);
    if (c.name.empty()) {
      EXPECT_FALSE(f.analysis.has_value());
      continue;
    }
    ASSERT_TRUE(f.analysis.has_value());
    EXPECT_EQ(f.analysis->suggestedName, c.name);
    EXPECT_EQ(f.analysis->suggestedFolder, "01_项目计划") << "nothing else changes";
    EXPECT_EQ(f.analysis->reasoningSummary, "根据文档前段文字、文件名和关键词生成建议。");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM previews WHERE workspace_id=?1"), 0);
  // The rule row holds the template exactly as sent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM naming_rules WHERE workspace_id=?1 AND template=' {title} '"), 1);
  auto guard = store.lock();
  // Only the workspace's template changes, not the default in settings.
  EXPECT_EQ(load_settings(guard.db())->defaultNamingTemplate, default_settings().defaultNamingTemplate);
}

TEST_F(NamingTemplateTest, TheSameTemplateStillDropsPreviewsAndLogs) {
  const Workspace other = [&] {
    auto guard = store.lock();
    return *insert_workspace(guard.db(), "Other", std::nullopt, false);
  }();
  // The other workspace's preview must survive.
  add_preview(workspace_id);
  add_preview(other.id);
  const std::string current = workspace(workspace_id).namingTemplate;
  // Setting the template it already has is still a full change.
  ASSERT_TRUE(set_workspace_naming_template(state(), workspace_id, current).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM previews WHERE workspace_id=?1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM previews WHERE workspace_id!=?1"), 1);
  std::vector<ActivityEntry> log = activity();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, "rule");
  EXPECT_EQ(log[0].message, "更新 Workspace 命名模板。");
  EXPECT_EQ(log[0].workspaceId, workspace_id);
}

TEST_F(NamingTemplateTest, AStoreFailureStopsTheLoopWithoutAnEntry) {
  const std::string id = analysed("a.docx", "suggested", "heuristic");
  // The first UPDATE on files fails, after the workspace row was already updated.
  fail_on("UPDATE", "files", "no update");
  EXPECT_EQ(set_workspace_naming_template(state(), workspace_id, "{title}").message(), "no update");
  EXPECT_EQ(workspace(workspace_id).namingTemplate, "{title}") << "earlier statements stay applied";
  EXPECT_EQ(file(id).status, "suggested");
  EXPECT_TRUE(activity().empty());
  // The failure path still releases the job lock.
  EXPECT_TRUE(state().jobLock.try_lock().has_value());
}

}  // namespace
}  // namespace quorvane
