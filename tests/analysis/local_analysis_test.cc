#include "analysis/local_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/text.h"

namespace quorvane {
namespace {

constexpr const char* kFromName = "根据文件名和 Workspace 名称生成建议；未从正文识别到明确标题。";
constexpr const char* kFromText = "根据文档前段文字、文件名和关键词生成建议。";
constexpr const char* kGroupNote = " 版本为按同组文件修改时间推测的可能版本。";

FileRecord make_file(std::string name, std::string extension) {
  FileRecord f;
  f.id = "file-1";
  f.workspaceId = "ws-1";
  f.path = "/tmp/ws/" + name;
  f.name = std::move(name);
  f.extension = std::move(extension);
  f.status = "unanalysed";
  return f;
}

Workspace make_workspace(std::string naming_template = "{project}_{type}_{version}") {
  Workspace w;
  w.id = "ws-1";
  w.name = "Alpha 项目";
  w.namingTemplate = std::move(naming_template);
  w.createdAt = "2024-01-01T00:00:00+00:00";
  return w;
}

Settings local_settings() {
  Settings s = default_settings();
  s.aiProvider = "heuristic";
  return s;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(AnalyzeDocument, TypeTableFirstMatchingRowWins) {
  struct Case {
    std::string name, extension, text, type, folder;
  } cases[] = {
      {"老师意见.txt", "txt", "本周会议纪要与报告", "反馈意见", "05_反馈与修改"},  // name is searched
      {"汇报.pptx", "pptx", "", "答辩演示", "03_PPT"},
      {"修改建议.pptx", "pptx", "", "反馈意见", "05_反馈与修改"},
      {"答辩.pdf", "pdf", "", "答辩演示", "03_PPT"},
      {"a.docx", "docx", "答辩时收到的意见", "反馈意见", "05_反馈与修改"},
      {"a.docx", "docx", "产品需求", "需求分析", "02_产品资料"},
      {"a.docx", "docx", "需求分析与项目计划", "需求分析", "02_产品资料"},
      {"a.docx", "docx", "项目书", "项目计划书", "01_项目计划"},
      {"项目计划.docx", "docx", "", "项目计划书", "01_项目计划"},
      {"a.docx", "docx", "报告\n会议纪要", "会议纪要", "05_反馈与修改"},
      {"a.docx", "docx", "年度报告", "报告", "02_产品资料"},
      {"a.pdf", "pdf", "", "PDF资料", "02_产品资料"},
      {"a.txt", "txt", "正文", "文本资料", "02_产品资料"},
      {"a.docx", "docx", "正文", "文档", "02_产品资料"},
      // Extension rows compare the record's extension, not the name.
      {"slides_pptx.docx", "docx", "", "文档", "02_产品资料"},
      {"notes.PDF", "PDF", "", "文档", "02_产品资料"},
      // Only the first 1500 characters of the text count.
      {"a.docx", "docx", repeat("项", 1498) + "报告", "报告", "02_产品资料"},
      {"a.docx", "docx", repeat("项", 1499) + "报告", "文档", "02_产品资料"},
      {"a.docx", "docx", repeat("x", 3000) + "意见", "文档", "02_产品资料"},
  };
  for (const auto& c : cases) {
    const FileAnalysis a =
        analyze_document(make_file(c.name, c.extension), make_workspace(), c.text, std::nullopt, local_settings());
    EXPECT_EQ(a.documentType, c.type) << c.name << " / " << c.text.substr(0, 40);
    EXPECT_EQ(a.suggestedFolder, c.folder) << c.name << " / " << c.text.substr(0, 40);
  }
}

TEST(AnalyzeDocument, TitleFromFirstLineOfFourToSeventyCharacters) {
  // Fallback values: the workspace name and the stem without its copy suffix, both cleaned.
  const std::string fallback_project = "Alpha_项目";
  const std::string fallback_title = "市场调研";
  struct Case {
    std::string text, project, title, reasoning;
  } cases[] = {
      {"", fallback_project, fallback_title, kFromName},
      {"ab\n这是第二行的十二个字标题", "这是第二行的十二个字标题", "这是第二行的十二个字标题", kFromText},
      {"abc\nabcd", "abcd", "abcd", kFromText},
      {repeat("长", 71) + "\n四个字符", "四个字符", "四个字符", kFromText},
      {repeat("长", 70) + "\n四个字符", repeat("长", 70), repeat("长", 70), kFromText},
      {"  \u3000 标题甲乙 \u00a0\r\n其他", "标题甲乙", "标题甲乙", kFromText},
      {"第一行\r\n标题: 方案/终稿\r\n", "标题_方案终稿", "标题_方案终稿", kFromText},
      // The whole text is searched for the line, not only its opening.
      {repeat("x", 2000) + "\n远处的标题行", "远处的标题行", "远处的标题行", kFromText},
      // The first candidate decides; a disqualified one is not skipped over.
      {"答辩材料汇总\n正式的标题行", fallback_project, fallback_title, kFromName},
      {"ab\nREADME 说明\n正式的标题行", fallback_project, fallback_title, kFromName},
      {"本项目计划书概要", fallback_project, fallback_title, kFromName},
      {"readme notes", "readme_notes", "readme_notes", kFromText},
      // A candidate that cleaning empties still counts as found.
      {"????\n正式的标题行", "", "", kFromText},
      {"ab\n\n  \n", fallback_project, fallback_title, kFromName},
  };
  for (const auto& c : cases) {
    const FileAnalysis a = analyze_document(make_file("市场调研 - 副本.docx", "docx"), make_workspace(), c.text,
                                            std::nullopt, local_settings());
    EXPECT_EQ(a.detectedProject, c.project) << c.text.substr(0, 60);
    EXPECT_EQ(a.title, c.title) << c.text.substr(0, 60);
    EXPECT_EQ(a.reasoningSummary, c.reasoning) << c.text.substr(0, 60);
  }
}

TEST(AnalyzeDocument, FallbackTitleUsesStemOfName) {
  struct Case {
    std::string name, extension, title;
  } cases[] = {
      {"方案 最终版.docx", "docx", "方案"},
      {"报告.tar.txt", "txt", "报告.tar"},
      {".hidden", "", "hidden"},  // its only dot is the first character: the whole name is the stem
      {"无扩展名", "", "无扩展名"},
  };
  for (const auto& c : cases) {
    const FileAnalysis a =
        analyze_document(make_file(c.name, c.extension), make_workspace(), "", std::nullopt, local_settings());
    EXPECT_EQ(a.title, c.title) << c.name;
  }
}

TEST(AnalyzeDocument, VersionFromNameThenGroupNumber) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> group;
    std::string version;
    bool note;
  } cases[] = {
      {"方案_v2.docx", 3, "v2", false},
      {"方案 V02.docx", std::nullopt, "v02", false},
      {"方案.docx", 2, "v2", true},
      {"方案.docx", 1, "v1", true},
      {"方案.docx", 12, "v12", true},
      {"方案.docx", std::nullopt, "v1", false},
      {"方案v2.docx", std::nullopt, "v1", false},
  };
  for (const auto& c : cases) {
    const FileAnalysis a = analyze_document(make_file(c.name, "docx"), make_workspace(), "", c.group, local_settings());
    EXPECT_EQ(a.version, c.version) << c.name;
    EXPECT_EQ(a.reasoningSummary, std::string(kFromName) + (c.note ? kGroupNote : "")) << c.name;
  }
  // The note follows the base text whichever base applies.
  const FileAnalysis a = analyze_document(make_file("方案.docx", "docx"), make_workspace(), "正式的标题行", 4,
                                          local_settings());
  EXPECT_EQ(a.reasoningSummary, std::string(kFromText) + kGroupNote);
}

TEST(AnalyzeDocument, ConfidenceOnlyTellsWhetherThereWasText) {
  struct Case {
    std::string text;
    double confidence;
  } cases[] = {
      {"", 0.42},
      {" \u3000\r\n\t\u00a0", 0.42},
      {"x", 0.67},
      {"正式的标题行\n报告", 0.67},
  };
  for (const auto& c : cases) {
    const FileAnalysis a =
        analyze_document(make_file("a.docx", "docx"), make_workspace(), c.text, std::nullopt, local_settings());
    EXPECT_DOUBLE_EQ(a.confidence, c.confidence) << c.text;
  }
}

TEST(AnalyzeDocument, LocalResultFieldsAndSuggestedName) {
  const FileAnalysis a =
      analyze_document(make_file("老师意见.txt", "txt"), make_workspace(), "", std::nullopt, local_settings());
  EXPECT_EQ(a.fileId, "file-1");
  EXPECT_EQ(a.originalName, "老师意见.txt");
  EXPECT_EQ(a.extension, "txt");
  EXPECT_EQ(a.authorOrOwner, "");
  EXPECT_EQ(a.detectedDate, "");
  EXPECT_EQ(a.provider, "heuristic");
  EXPECT_EQ(a.suggestedName, "Alpha_项目_反馈意见_v1.txt");
}

TEST(AnalyzeDocument, UnrenderableTemplateKeepsCurrentName) {
  for (const char* tmpl : {"plain", "", "{name}", "a/{title}"}) {
    const FileAnalysis a =
        analyze_document(make_file("老师意见.txt", "txt"), make_workspace(tmpl), "", std::nullopt, local_settings());
    EXPECT_EQ(a.suggestedName, "老师意见.txt") << tmpl;
    EXPECT_EQ(a.reasoningSummary, kFromName) << tmpl;
  }
}

Settings remote_settings() {
  Settings s = default_settings();
  s.aiProvider = "openai";
  return s;
}

AiAnalysis remote_answer() {
  AiAnalysis ai;
  ai.confidence = 0.5;
  return ai;
}

Result<AiAnalysis> answers_only_a_title(const Settings&, std::string_view, std::string_view) {
  AiAnalysis ai = remote_answer();
  ai.title = "远程 标题";
  ai.confidence = 0.9;
  return ai;
}

Result<AiAnalysis> answers_every_field(const Settings&, std::string_view, std::string_view) {
  AiAnalysis ai;
  ai.detectedProject = "Beta";
  ai.documentType = "会议纪要";
  ai.title = "周会";
  ai.version = "v7";
  ai.authorOrOwner = "张 三";
  ai.detectedDate = "2024/05/01";
  ai.reasoningSummary = "远程理由" + repeat("理", 300);
  ai.confidence = 1.7;
  return ai;
}

Result<AiAnalysis> answers_uncleanable_texts(const Settings&, std::string_view, std::string_view) {
  AiAnalysis ai = remote_answer();
  ai.detectedProject = "a/b:c";
  ai.title = "???";
  ai.confidence = -2;
  return ai;
}

Result<AiAnalysis> must_not_be_called(const Settings&, std::string_view, std::string_view) {
  ADD_FAILURE() << "the remote analysis was called";
  return error("unexpected");
}

TEST(AnalyzeDocumentRemote, OnlyNonEmptyRemoteTextsReplaceLocalValues) {
  const FileAnalysis a = analyze_document(make_file("年度报告.docx", "docx"), make_workspace(), "ab", 2,
                                          remote_settings(), answers_only_a_title);
  EXPECT_EQ(a.title, "远程_标题");
  EXPECT_EQ(a.detectedProject, "Alpha_项目");
  EXPECT_EQ(a.documentType, "报告");
  EXPECT_EQ(a.version, "v2");
  EXPECT_EQ(a.authorOrOwner, "");
  EXPECT_EQ(a.reasoningSummary, std::string(kFromName) + kGroupNote);
  EXPECT_DOUBLE_EQ(a.confidence, 0.9);
  EXPECT_EQ(a.provider, "openai");
  EXPECT_EQ(a.suggestedFolder, "02_产品资料");
  EXPECT_EQ(a.suggestedName, "Alpha_项目_报告_v2.docx");
}

TEST(AnalyzeDocumentRemote, FullAnswerKeepsLocalFolderAndRendersRemoteValues) {
  const FileAnalysis a =
      analyze_document(make_file("年度报告.docx", "docx"), make_workspace("{project}_{type}_{date}_{owner}_{version}"),
                       "ab", 2, remote_settings(), answers_every_field);
  EXPECT_EQ(a.detectedProject, "Beta");
  EXPECT_EQ(a.documentType, "会议纪要");
  EXPECT_EQ(a.suggestedFolder, "02_产品资料");  // the local row's folder, not the remote type's
  EXPECT_EQ(a.title, "周会");
  EXPECT_EQ(a.version, "v7");
  EXPECT_EQ(a.authorOrOwner, "张_三");
  EXPECT_EQ(a.detectedDate, "20240501");
  // The version note goes with the local reasoning; the remote one is cut to 200 characters.
  EXPECT_EQ(a.reasoningSummary, "远程理由" + repeat("理", 196));
  EXPECT_DOUBLE_EQ(a.confidence, 1.0);
  EXPECT_EQ(a.provider, "openai");
  EXPECT_EQ(a.suggestedName, "Beta_会议纪要_20240501_张_三_v7.docx");
}

TEST(AnalyzeDocumentRemote, RemoteTextThatCleansToNothingEmptiesTheField) {
  const FileAnalysis a = analyze_document(make_file("年度报告.docx", "docx"), make_workspace(), "正式的标题行",
                                          std::nullopt, remote_settings(), answers_uncleanable_texts);
  EXPECT_EQ(a.detectedProject, "abc");
  EXPECT_EQ(a.title, "");
  EXPECT_EQ(a.reasoningSummary, kFromText);
  EXPECT_DOUBLE_EQ(a.confidence, 0.0);
}

TEST(AnalyzeDocumentRemote, SendsTheWholeNameAndTheExcerptCutToMaxAiTextLength) {
  struct Call {
    std::string name, excerpt;
  };
  std::vector<Call> calls;
  const RemoteAnalysis recording = [&](const Settings&, std::string_view name, std::string_view excerpt) {
    calls.push_back({std::string(name), std::string(excerpt)});
    return answers_only_a_title(Settings{}, name, excerpt);
  };
  Settings s = remote_settings();
  s.maxAiTextLength = 250;
  (void)analyze_document(make_file("a.docx", "docx"), make_workspace(), repeat("项", 400), std::nullopt, s, recording);
  (void)analyze_document(make_file("b.docx", "docx"), make_workspace(), "", std::nullopt, s, recording);
  ASSERT_EQ(calls.size(), 2u);  // an empty text is sent too
  EXPECT_EQ(calls[0].name, "a.docx");
  EXPECT_EQ(calls[0].excerpt, repeat("项", 250));
  EXPECT_EQ(calls[1].name, "b.docx");
  EXPECT_EQ(calls[1].excerpt, "");
}

TEST(AnalyzeDocumentRemote, OnlyTheExactProviderOpenaiCallsOut) {
  for (const char* provider : {"heuristic", "OpenAI", " openai", ""}) {
    Settings s = remote_settings();
    s.aiProvider = provider;
    const FileAnalysis a = analyze_document(make_file("a.docx", "docx"), make_workspace(), "", 2, s, must_not_be_called);
    EXPECT_EQ(a.provider, "heuristic") << provider;
    EXPECT_EQ(a.reasoningSummary, std::string(kFromName) + kGroupNote) << provider;
  }
}

void expect_same_except_reasoning(const FileAnalysis& a, const FileAnalysis& b) {
  EXPECT_EQ(a.fileId, b.fileId);
  EXPECT_EQ(a.originalName, b.originalName);
  EXPECT_EQ(a.extension, b.extension);
  EXPECT_EQ(a.detectedProject, b.detectedProject);
  EXPECT_EQ(a.documentType, b.documentType);
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.authorOrOwner, b.authorOrOwner);
  EXPECT_EQ(a.detectedDate, b.detectedDate);
  EXPECT_EQ(a.suggestedName, b.suggestedName);
  EXPECT_EQ(a.suggestedFolder, b.suggestedFolder);
  EXPECT_DOUBLE_EQ(a.confidence, b.confidence);
  EXPECT_EQ(a.provider, b.provider);
}

TEST(AnalyzeDocumentRemote, FailureKeepsLocalResultWithNote) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> group;
    std::string message;
    std::string base;
  } cases[] = {
      {"ab", 2, "AI 服务返回 HTTP 401。请检查地址、模型和凭据。", std::string(kFromName) + kGroupNote},
      {"正式的标题行", std::nullopt, "无法连接 AI 服务。", kFromText},
  };
  const FileRecord file = make_file("年度报告.docx", "docx");
  for (const auto& c : cases) {
    const RemoteAnalysis failing = [&](const Settings&, std::string_view, std::string_view) -> Result<AiAnalysis> {
      return error(c.message);
    };
    const FileAnalysis local = analyze_document(file, make_workspace(), c.text, c.group, local_settings());
    const FileAnalysis a = analyze_document(file, make_workspace(), c.text, c.group, remote_settings(), failing);
    expect_same_except_reasoning(a, local);
    EXPECT_EQ(a.provider, "heuristic");
    EXPECT_EQ(a.reasoningSummary, c.base + " 云端分析失败（" + c.message + "），已使用本地规则。");
  }
}

TEST(AnalyzeDocumentRemote, TheUsualFormCallsTheRemoteClient) {
  // An address the client refuses before any connection shows that the client was asked.
  Settings s = remote_settings();
  s.apiEndpoint = "not an address";
  const FileAnalysis a = analyze_document(make_file("年度报告.docx", "docx"), make_workspace(), "ab", std::nullopt, s);
  EXPECT_EQ(a.reasoningSummary, std::string(kFromName) + " 云端分析失败（AI Endpoint 地址无效。），已使用本地规则。");
}

}  // namespace
}  // namespace quorvane
