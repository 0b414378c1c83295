/*
 * Builds the analysis record for one document from its file name, its workspace and its extracted
 * text. An ordered keyword table picks the document type and folder. A short early line of text,
 * or the workspace and file names, gives the project and title. The version comes from the file
 * name, the group's version or "v1", and the confidence depends on whether any text is present.
 * When the settings select the OpenAI provider, a remote callable gets a prefix of the text, and
 * its non-empty fields override the local ones; on failure its message is appended to the
 * reasoning. Last, the workspace naming template renders the suggested name.
 */
#include "analysis/local_analysis.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "ai/ai_client.h"
#include "analysis/naming.h"
#include "analysis/version.h"
#include "records/text.h"

namespace quorvane {
namespace {

// Keyword matching sees only the file name and this many leading code points of the text.
constexpr std::size_t kKeywordExcerptChars = 1500;
// Title bounds are counted in code points after trimming.
constexpr std::size_t kTitleMinChars = 4;
constexpr std::size_t kTitleMaxChars = 70;
// Cap on the remote reasoning summary, in code points.
constexpr std::size_t kRemoteReasoningChars = 200;

constexpr std::string_view kReasoningFromName = "根据文件名和 Workspace 名称生成建议；未从正文识别到明确标题。";
constexpr std::string_view kReasoningFromText = "根据文档前段文字、文件名和关键词生成建议。";
constexpr std::string_view kGroupVersionNote = " 版本为按同组文件修改时间推测的可能版本。";

struct TypeRow {
  std::array<std::string_view, 3> words;  // empty entries unused
  std::string_view extension;             // matches the file's extension exactly; empty: none
  std::string_view type;
  std::string_view folder;
};

// First matching row wins; the last row matches everything.
constexpr std::array<TypeRow, 9> kTypeTable{{
    {{"意见", "反馈", "修改建议"}, "", "反馈意见", "05_反馈与修改"},
    {{"答辩", "", ""}, "pptx", "答辩演示", "03_PPT"},
    {{"需求分析", "产品需求", ""}, "", "需求分析", "02_产品资料"},
    {{"计划书", "项目书", "项目计划"}, "", "项目计划书", "01_项目计划"},
    {{"会议纪要", "", ""}, "", "会议纪要", "05_反馈与修改"},
    {{"报告", "", ""}, "", "报告", "02_产品资料"},
    {{"", "", ""}, "pdf", "PDF资料", "02_产品资料"},
    {{"", "", ""}, "txt", "文本资料", "02_产品资料"},
    {{"", "", ""}, "", "文档", "02_产品资料"},
}};

// The remote answer's fields that replace the local values, each with the field it replaces.
constexpr std::array<std::pair<std::string AiAnalysis::*, std::string FileAnalysis::*>, 6> kRemoteFields{{
    {&AiAnalysis::detectedProject, &FileAnalysis::detectedProject},
    {&AiAnalysis::documentType, &FileAnalysis::documentType},
    {&AiAnalysis::title, &FileAnalysis::title},
    {&AiAnalysis::version, &FileAnalysis::version},
    {&AiAnalysis::authorOrOwner, &FileAnalysis::authorOrOwner},
    {&AiAnalysis::detectedDate, &FileAnalysis::detectedDate},
}};

// A candidate line containing any of these, matched byte for byte, is not used as the title, so
// "readme" in lower case does not match.
constexpr std::array<std::string_view, 3> kTitleStopWords{"项目计划书", "答辩", "README"};

// Candidates are found by the word's last byte: in Chinese text a lead byte repeats at nearly
// every character, the last byte of a given character seldom.
bool contains(std::string_view haystack, std::string_view word) {
  // The scan starts at offset `last`, so `at - last` never falls before the haystack's start. For
  // haystack "xab" and word "ab", 'b' is found at 2 and byte 1 is compared with "a", so the result
  // is true.
  if (word.empty()) return true;
  if (haystack.size() < word.size()) return false;
  const std::size_t last = word.size() - 1;
  const char* const begin = haystack.data();
  const char* const end = begin + haystack.size();
  for (const char* p = begin + last; p < end;) {
    const void* hit = std::memchr(p, word[last], static_cast<std::size_t>(end - p));
    if (hit == nullptr) return false;
    const char* at = static_cast<const char*>(hit);
    if (std::memcmp(at - last, word.data(), last) == 0) return true;
    p = at + 1;
  }
  return false;
}

// Order decides between rows. A ".pptx" whose name contains "报告" becomes 答辩演示, and a ".pdf" named
// with "计划书" becomes 项目计划书, because word rows come before the extension-only rows.
const TypeRow& match_type_row(std::string_view haystack, std::string_view extension) {
  for (const TypeRow& row : kTypeTable) {
    const bool word_hit = std::any_of(row.words.begin(), row.words.end(), [&](std::string_view w) {
      return !w.empty() && contains(haystack, w);
    });
    const bool extension_hit = !row.extension.empty() && extension == row.extension;
    const bool catch_all = row.words[0].empty() && row.extension.empty();
    if (word_hit || extension_hit || catch_all) return row;
  }
  return kTypeTable.back();
}

// The first trimmed line of 4 to 70 characters, searched over the whole text.
std::optional<std::string_view> first_title_candidate(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Trimming also removes the CR of a CRLF ending.
    const std::string_view line = trim_white_space(text.substr(start, end - start));
    const std::size_t chars = count_code_points(line);
    if (chars >= kTitleMinChars && chars <= kTitleMaxChars) return line;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

FileAnalysis analyze_document(const FileRecord& file, const Workspace& workspace, std::string_view text,
                              std::optional<std::uint64_t> group_version, const Settings& settings) {
  // The default overload sends the remote call to `ai_analyze` with the default client options.
  return analyze_document(file, workspace, text, group_version, settings,
                          [](const Settings& s, std::string_view name, std::string_view excerpt) {
                            return ai_analyze(s, name, excerpt);
                          });
}

FileAnalysis analyze_document(const FileRecord& file, const Workspace& workspace, std::string_view text,
                              std::optional<std::uint64_t> group_version, const Settings& settings,
                              const RemoteAnalysis& remote_analysis) {
  FileAnalysis analysis;
  analysis.fileId = file.id;
  analysis.originalName = file.name;
  analysis.extension = file.extension;
  // Stays heuristic unless the remote call succeeds.
  analysis.provider = analysis_provider::kHeuristic;

  std::string haystack = file.name;
  // The newline keeps the end of the name and the start of the text from joining into one keyword.
  haystack += '\n';
  haystack += code_point_prefix(text, kKeywordExcerptChars);
  haystack = unicode_lower(haystack);
  const TypeRow& row = match_type_row(haystack, file.extension);
  analysis.documentType = std::string(row.type);
  analysis.suggestedFolder = std::string(row.folder);

  const std::optional<std::string_view> candidate = first_title_candidate(text);
  const bool title_from_text =
      candidate && std::none_of(kTitleStopWords.begin(), kTitleStopWords.end(),
                                [&](std::string_view w) { return contains(*candidate, w); });
  // Without a usable line, the project falls back to the workspace name. The title then falls back
  // to the file's stem without its copy suffixes.
  if (title_from_text) {
    analysis.detectedProject = sanitize_file_name_part(*candidate);
    analysis.title = analysis.detectedProject;
    analysis.reasoningSummary = std::string(kReasoningFromText);
  } else {
    analysis.detectedProject = sanitize_file_name_part(workspace.name);
    analysis.title = sanitize_file_name_part(strip_copy_suffixes(file_name_stem(file.name)));
    analysis.reasoningSummary = std::string(kReasoningFromName);
  }

  // Precedence: a version in the file name, then the group version (a group version of 3 gives
  // "v3" plus the note), then "v1".
  if (std::optional<std::string> version = detect_version(file.name)) {
    analysis.version = std::move(*version);
  } else if (group_version) {
    analysis.version = "v" + decimal(*group_version);
    analysis.reasoningSummary += kGroupVersionNote;
  } else {
    analysis.version = "v1";
  }

  // 0.42 when the text is empty or only white space. A remote success replaces this with its own
  // value clamped to [0,1], so 1.3 becomes 1.0.
  analysis.confidence = trim_white_space(text).empty() ? 0.42 : 0.67;

  if (settings.aiProvider == analysis_provider::kOpenAi) {
    // The remote call sees at most `maxAiTextLength` leading code points.
    const std::string_view excerpt = code_point_prefix(text, settings.maxAiTextLength);
    Result<AiAnalysis> remote = remote_analysis(settings, file.name, excerpt);
    if (remote.ok()) {
      const AiAnalysis& ai = remote.value();
      // The emptiness test looks at the remote text before cleaning.
      for (const auto& [from, to] : kRemoteFields) {
        if (!(ai.*from).empty()) analysis.*to = sanitize_file_name_part(ai.*from);
      }
      if (!ai.reasoningSummary.empty()) {
        // The remote summary replaces the local one, group-version note included. With an empty
        // remote summary the local reasoning stays.
        analysis.reasoningSummary = std::string(code_point_prefix(ai.reasoningSummary, kRemoteReasoningChars));
      }
      analysis.confidence = std::clamp(ai.confidence, 0.0, 1.0);
      analysis.provider = analysis_provider::kOpenAi;
    } else {
      // On failure every local value stays and the provider remains heuristic; only the reason is
      // added.
      analysis.reasoningSummary += " 云端分析失败（";
      analysis.reasoningSummary += remote.message();
      analysis.reasoningSummary += "），已使用本地规则。";
    }
  }

  Result<std::string> name = render_naming_template(workspace.namingTemplate, analysis);
  // If the template fails to render, the original file name is used unchanged.
  analysis.suggestedName = name.ok() ? std::move(name).value() : file.name;
  return analysis;
}

}  // namespace quorvane
