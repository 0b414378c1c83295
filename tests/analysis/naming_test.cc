/*
 * Checks the file-naming rules through table-driven cases: validating a naming template, rendering
 * it from a FileAnalysis, cleaning one name part, spotting Windows device names, checking a
 * suggested file name and folder, splitting a folder, and cutting text to a UTF-16 budget. Most
 * validation tests list cases in the order the rules fire, so each row pins down which message
 * wins when several rules fail at once. Lengths are checked in two units, UTF-16 code units and
 * UTF-8 bytes, and the worked numbers in the cases show where each budget falls.
 */
#include "analysis/naming.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace quorvane {
namespace {

constexpr char kOk[] = "";  // expected message of a success

// A success maps to the empty string, so a success compares equal to kOk and each failure compares
// by its message text.
std::string message_of(const Status& s) { return s.ok() ? std::string() : s.message(); }

// Concatenates n copies of unit, so repeat("文", 111) is 111 characters but 333 UTF-8 bytes; n of
// zero gives an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Shared by the tests whose cases are just an input and the message it should produce.
struct MessageCase {
  std::string input;
  std::string expected;  // kOk for success
};

// The rules fire in this order: length, unclosed brace, unsupported field, invalid character, no
// field at all. Length counts characters, not bytes: "{project}" plus 111 CJK characters is 9 +
// 111 = 120 characters though 9 + 333 = 342 bytes, so it passes, while 9 + 112 ASCII characters is
// 121 and fails.
TEST(ValidateNamingTemplate, AnswersTheFirstFailingRule) {
  const std::vector<MessageCase> cases = {
      {"", "命名模板应为 1–120 个字符。"},
      {"{project}" + repeat("a", 112), "命名模板应为 1–120 个字符。"},  // 121 characters
      {"{project}" + repeat("文", 111), kOk},                           // 120 characters, 342 bytes
      {"{project", "命名模板的大括号未闭合。"},
      {"{project}_{type", "命名模板的大括号未闭合。"},
      {"{name}", "不支持的命名字段：{name}"},
      {"{}", "不支持的命名字段：{}"},
      {"{Project}", "不支持的命名字段：{Project}"},
      {"{{project}", "不支持的命名字段：{{project}"},
      {"}{name}", "不支持的命名字段：{name}"},  // the field is checked before the stray brace
      {"}{project}", "命名模板包含无效字符。"},
      {"{project}}", "命名模板包含无效字符。"},
      {"{project}}{type}", "命名模板包含无效字符。"},
      {"a/{title}", "命名模板包含无效字符。"},
      {"a\\{title}", "命名模板包含无效字符。"},
      {"plain", "命名模板至少需要一个字段。"},
      {"{project}_{type}_{version}", kOk},
      {" {date} {owner} ", kOk},  // nothing is trimmed or refused besides the rules
  };
  // Streaming the input labels the failing row, since the table is checked in a single test.
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(validate_naming_template(c.input)), c.expected) << c.input;
  }
}

// Sets only the project, type and extension, leaving every other field at its default so that
// field renders empty.
FileAnalysis analysis_with(std::string project, std::string type, std::string extension) {
  FileAnalysis a;
  a.detectedProject = std::move(project);
  a.documentType = std::move(type);
  a.extension = std::move(extension);
  return a;
}

// Empty fields vanish along with the doubled underscore they leave, an all-empty result falls back
// to the placeholder name, and the extension is cleaned, lower-cased and added after a dot.
// Slashes in a date are dropped as forbidden while dashes stay, "-" runs are not folded
// ("A--.pdf"), and only a whole reserved name gains a leading "_".
TEST(RenderNamingTemplate, FillsCleansAndTidiesSeparators) {
  struct Case {
    std::string tmpl;
    FileAnalysis analysis;
    std::string expected;
  };
  FileAnalysis versioned = analysis_with("Alpha", "", "PDF");
  versioned.version = "V2";
  FileAnalysis dated = analysis_with("", "", "pdf");
  dated.detectedDate = "2024/05/01";
  // Copies dated and changes only the date, so the two date rows differ solely in the separator.
  FileAnalysis dashed = dated;
  dashed.detectedDate = "2024-05-01";
  FileAnalysis all_fields = analysis_with("P", "T", "docx");
  all_fields.title = "Ti";
  all_fields.detectedDate = "D";
  all_fields.version = "v1";
  all_fields.authorOrOwner = "O";
  // A cleaned value holding a later field's placeholder is replaced in turn.
  FileAnalysis nested = analysis_with("{type}", "报告", "pdf");

  const std::vector<Case> cases = {
      {"{project}_{type}_{version}", versioned, "Alpha_V2.pdf"},
      {"{project}_{type}_{version}", analysis_with("", "报告", "pdf"), "报告.pdf"},
      {"{project}_{type}", analysis_with("", "", "pdf"), "未命名文档.pdf"},
      {"{project}", analysis_with("", "", ""), "未命名文档"},
      {"{date}", dated, "20240501.pdf"},
      {"{date}", dashed, "2024-05-01.pdf"},
      {"x{date}y", analysis_with("", "", "pdf"), "xy.pdf"},
      {"{project}", analysis_with("CON", "", "pdf"), "_CON.pdf"},
      {"{project}_{type}", analysis_with("CON", "报告", "pdf"), "CON_报告.pdf"},
      {"{project} - {type}", analysis_with("Alpha", "报告", "pdf"), "Alpha_-_报告.pdf"},
      {"{project}-{type}-{version}", analysis_with("A", "", "pdf"), "A--.pdf"},
      {"{owner}{version}{date}{type}{title}{project}", all_fields, "Ov1DTTiP.docx"},
      {"{project}", nested, "报告.pdf"},
      {"{project}", analysis_with("a", "", " P:D."), "a.pd"},
  };
  // ASSERT stops this test at the first failed render, since dereferencing r would be invalid
  // then.
  for (const auto& c : cases) {
    auto r = render_naming_template(c.tmpl, c.analysis);
    ASSERT_TRUE(r.ok()) << c.tmpl << ": " << r.message();
    EXPECT_EQ(*r, c.expected) << c.tmpl;
  }
}

// An invalid template makes rendering fail with the validator's own message, not a separate
// rendering error.
TEST(RenderNamingTemplate, AnswersTheTemplateMessageUnchanged) {
  auto r = render_naming_template("{name}", analysis_with("A", "B", "pdf"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "不支持的命名字段：{name}");
}

// The name plus extension must fit both 200 UTF-16 units and 255 bytes, cut at whole code points.
// For 300 "a" with "pdf", 196 + 4 = 200 units. For CJK, 83 × 3 + 4 = 253 bytes fits while 84 would
// make 256; with no extension 85 × 3 = 255. For 60 "a" and emojis, 60 + 47 × 4 + 4 = 252 bytes,
// while a 48th emoji makes 256.
TEST(RenderNamingTemplate, CutsToTheUtf16AndByteBudgetsAtWholeCharacters) {
  struct Case {
    std::string project;
    std::string extension;
    std::string expected;
  };
  const std::string cjk300 = repeat("文", 300);
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units, four bytes
  const std::vector<Case> cases = {
      // 200 UTF-16 units with the extension.
      {repeat("a", 300), "pdf", repeat("a", 196) + ".pdf"},
      {repeat("a", 300), "", repeat("a", 200)},
      // 195 units used; the emoji would make 197 of a 196 budget.
      {repeat("a", 195) + emoji + "x", "pdf", repeat("a", 195) + ".pdf"},
      {repeat("a", 194) + emoji + "x", "pdf", repeat("a", 194) + emoji + ".pdf"},
      // 255 bytes with the extension: 83 CJK characters are 249 bytes, an 84th would make 256.
      {cjk300, "pdf", repeat("文", 83) + ".pdf"},
      {cjk300, "", repeat("文", 85)},
      {repeat("文", 90), "docx", repeat("文", 83) + ".docx"},
      {"ab" + repeat("文", 100), "pdf", "ab" + repeat("文", 83) + ".pdf"},  // exactly 255 bytes
      {"a" + repeat("文", 100), "pdf", "a" + repeat("文", 83) + ".pdf"},    // never half a character
      {repeat("a", 60) + repeat(emoji, 60), "pdf", repeat("a", 60) + repeat(emoji, 47) + ".pdf"},
      // The cut is not cleaned again.
      {repeat("a", 195) + "_b", "pdf", repeat("a", 195) + "_.pdf"},
      // An extension longer than the budget leaves no room for the name.
      {"abc", repeat("e", 250), "." + repeat("e", 250)},
  };
  for (const auto& c : cases) {
    auto r = render_naming_template("{project}", analysis_with(c.project, "", c.extension));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, c.expected);
    // Holds for every case, including the one where the extension alone takes 251 bytes.
    EXPECT_LE(r->size(), 255u);
  }
}

// Runs of spaces, underscores and Unicode separators fold into one "_", and separators and dots
// are trimmed from the ends. Forbidden characters and controls are removed without splitting a
// run. A reserved device name is prefixed with "_" after trimming, as " Con.txt " shows.
TEST(SanitizeFileNamePart, DropsForbiddenFoldsSeparatorsAndTrims) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a  _ b", "a_b"},
      {"..x..", "x"},
      {"a:b", "ab"},
      {"___", ""},
      {"", ""},
      {" _lead", "lead"},
      {"a\t\n\r\x7F b", "a_b"},           // controls are dropped and do not break the run
      {"a\tb", "ab"},                      // a tab is a control, not a separator
      {"a\xC2\x85z", "az"},                // U+0085 likewise
      {"a\xE3\x80\x80\xC2\xA0z", "a_z"},   // U+3000 and U+00A0 are separators
      {"a\xE2\x80\x8Bz", "a\xE2\x80\x8Bz"},  // U+200B is no white space
      {"a _:_ b", "a_b"},
      {"a<>\"*/?\\|b", "ab"},
      {"报告-v2.[草稿]{x}", "报告-v2.[草稿]{x}"},
      {"con", "_con"},
      {" Con.txt ", "_Con.txt"},
      {"CON_报告", "CON_报告"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},  // a malformed byte becomes U+FFFD
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name_part(in), out) << in;
}

// Only the part before the first dot counts, and trailing spaces, including U+3000, are ignored
// there while a leading space is not. Case does not matter, COM and LPT take only 1–9, and CONIN$
// and CONOUT$ are included.
TEST(IsReservedDeviceName, FollowsWindowsDeviceRules) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"con", true},      {"Con.txt", true},  {"nul.tar.gz", true}, {"com7", true},
      {"CONOUT$", true},  {"conin$", true},   {"aux .", true},      {"LPT9", true},
      {"PRN\xE3\x80\x80.x", true},  // trailing U+3000 before the dot
      {"com0", false},    {"com10", false},   {"lpt", false},       {" con", false},
      {"CON1", false},    {"", false},        {"...", false},       {"lpt0", false},
  };
  for (const auto& [name, reserved] : cases) {
    EXPECT_EQ(is_reserved_device_name(name), reserved) << name;
  }
}

// The order is: length, forbidden characters (including a trailing dot or space), extension match
// ignoring case, a stem that cleans to something, then reserved names. Length allows 240 UTF-16
// units and 255 bytes, so an emoji plus 234 "a" plus ".pdf" is 2 + 234 + 4 = 240 units and 242
// bytes and passes.
TEST(CheckSuggestedName, AnswersTheFirstFailingRule) {
  struct Case {
    std::string name;
    std::string extension;
    std::string expected;
  };
  // Expected texts for each rule, reused across the rows.
  const std::string empty_or_long = "建议文件名为空或过长。";
  const std::string forbidden = "建议文件名包含 Windows 不允许的字符。";
  const std::string extension_changed = "建议文件名必须保留原扩展名。";
  const std::string no_content = "建议文件名无有效内容。";
  const std::string reserved = "建议文件名使用了 Windows 保留设备名。";
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {"", "pdf", empty_or_long},
      {".", "", empty_or_long},
      {"..", "", empty_or_long},
      {repeat("a", 236) + ".pdf", "pdf", kOk},            // 240 units
      {repeat("a", 237) + ".pdf", "pdf", empty_or_long},  // 241 units
      {emoji + repeat("a", 234) + ".pdf", "pdf", kOk},    // 240 units, 242 bytes
      {emoji + repeat("a", 235) + ".pdf", "pdf", empty_or_long},
      {"a" + repeat("文", 83) + ".pdf", "pdf", kOk},            // 254 bytes
      {"ab" + repeat("文", 83) + ".pdf", "pdf", kOk},           // 255 bytes
      {"abc" + repeat("文", 83) + ".pdf", "pdf", empty_or_long},  // 256 bytes, 90 units
      {repeat("文", 90) + ".pdf", "pdf", empty_or_long},          // 274 bytes
      {repeat("文", 90) + ":", "", empty_or_long},  // length before characters
      {repeat(":", 241), "", empty_or_long},  // length before characters
      {"report.", "", forbidden},
      {"report ", "", forbidden},
      {"a:b.pdf", "pdf", forbidden},
      {"a/b.pdf", "pdf", forbidden},
      {"a\\b.pdf", "pdf", forbidden},
      {"a\x1F" "b.pdf", "pdf", forbidden},
      {"a\xC2\x9F" "b.pdf", "pdf", forbidden},
      {"a:b.txt", "pdf", forbidden},  // characters before the extension
      {".pdf", "pdf", extension_changed},
      {".pdf", "", kOk},  // no extension; the stem ".pdf" cleans to "pdf"
      {"report", "pdf", extension_changed},
      {"report.docx", "pdf", extension_changed},
      {"report.pdf", "", extension_changed},
      {"Report.PDF", "pdf", kOk},
      {"report.pdf", "PDF", kOk},
      {"..pdf", "pdf", no_content},
      {"___.pdf", "pdf", no_content},
      {"con.txt.pdf", "pdf", reserved},
      {"CON.pdf", "pdf", reserved},
      {"aux .pdf", "pdf", reserved},
      {"con", "", reserved},
      {"com10.pdf", "pdf", kOk},
      {"a  b__c.pdf", "pdf", kOk},  // need not equal its cleaned form
      {"报告_v2.docx", "docx", kOk},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(check_suggested_name(c.name, c.extension)), c.expected)
        << c.name << " / " << c.extension;
  }
}

// Total length over 300 bytes and absolute, drive or UNC prefixes give the "outside" message. Then
// root, drive-relative and leading "." or ".." give the "parent" message. Each remaining segment
// must survive cleaning unchanged, fit 200 UTF-16 units and 255 bytes, and not be a device name.
// Empty and "." segments inside the path are skipped, and the first offending component decides.
TEST(CheckSuggestedFolder, AnswersTheFirstFailingRule) {
  const std::string outside = "建议目录必须位于 Workspace 内。";
  const std::string parent = "建议目录不能包含上级或绝对路径。";
  const std::string segment = "建议目录包含无效路径片段。";
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::vector<MessageCase> cases = {
      {"", kOk},
      {"05_反馈与修改", kOk},
      {"a/b", kOk},
      {"a//b/", kOk},
      {"a\\b", kOk},
      {"a/./b", kOk},
      {"a/.", kOk},
      {"05 反馈", segment},
      {"C:\\x", outside},
      {"c:/x", outside},
      {"C:\\", outside},
      {"\\\\server\\share\\x", outside},
      {"//server/share", outside},
      {"\\\\.\\COM1", outside},
      {"\\\\?\\C:\\x", outside},
      {"\\x", parent},
      {"/x", parent},
      {"\\\\server", parent},  // a server without a share is no prefix
      {"C:x", parent},
      {"C:", parent},
      {"./x", parent},
      {".", parent},
      {"..", parent},
      {"a/../b", parent},
      {"a/..", parent},
      {"a b/..", segment},  // the first offending component decides
      {"../a b", parent},
      {"a:b", parent},  // "a:" is a drive prefix
      {"ab:c", segment},
      {"a__b", segment},
      {"_a", segment},
      {"a.", segment},
      {".a", segment},
      {"...", segment},
      {"a/con", segment},
      {"a/Con.txt", segment},
      {"a/" + repeat("b", 200), kOk},
      {"a/" + repeat("b", 201), segment},
      // 200 code points but 201 UTF-16 units.
      {"a/\xF0\x9F\x98\x80" + repeat("b", 198), kOk},
      {"a/\xF0\x9F\x98\x80" + repeat("b", 199), segment},
      {repeat("a", 300), segment},  // 300 bytes, but one segment over 200 units
      // 255 bytes per segment: 85 CJK characters pass, 86 (258 bytes, 86 units) do not.
      {"a/" + repeat("文", 85), kOk},
      {"a/" + repeat("文", 86), segment},
      {repeat("文", 86) + "/..", segment},
      {"a/" + repeat(emoji, 64), segment},  // 256 bytes, 128 units
      {repeat("abcdefghi/", 30), kOk},                   // exactly 300 bytes
      {repeat("abcdefghi/", 30) + "x", outside},         // 301 bytes
      {"C:x" + repeat("a", 298), outside},               // length comes first
      {"a\xFF" "b", segment},                             // malformed UTF-8 is changed by cleaning
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(check_suggested_folder(c.input)), c.expected) << c.input;
  }
}

// Both slash kinds split, and empty and "." pieces are dropped rather than kept as segments.
TEST(SplitSuggestedFolder, SplitsAtBothSeparators) {
  EXPECT_EQ(split_suggested_folder("a\\b/c//d/./"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(split_suggested_folder(""), std::vector<std::string>{});
}

// Keeps the longest prefix of whole code points within the budget: "文" costs one unit and the
// emoji two, so a budget of 2 stops after "文" and a budget of 1 cannot take a leading emoji.
TEST(TruncateToUtf16Budget, KeepsWholeCharacters) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 10, "abc"},
      {"文" + emoji + "b", 2, "文"},
      {"文" + emoji + "b", 3, "文" + emoji},
      {emoji + "a", 1, ""},
  };
  for (const auto& [text, budget, expected] : cases) {
    EXPECT_EQ(truncate_to_utf16_budget(text, budget), expected) << text << " " << budget;
  }
}

}  // namespace
}  // namespace quorvane
