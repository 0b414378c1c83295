#include "records/text.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(Text, TrimsExactlyUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\u3000名称\u3000", "名称"},
      {"\t\n\v\f\r x \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Text, TrimsTheEndByWholeCodePointsOnly) {
  // The end is trimmed from the back: a white-space code point counts only when it is whole and
  // not the tail of a malformed run, which reads as U+FFFD.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"x\xE2\x80", "x\xE2\x80"},                  // cut short: two U+FFFD
      {"x\x85", "x\x85"},                            // a stray continuation byte
      {"x\xC2\x85\x85", "x\xC2\x85\x85"},            // U+0085, then a stray byte
      {"x\xC2\xA0\xE3\x80\x80 ", "x"},               // U+00A0, U+3000, space
      {"x\xE2\xC2\xA0", "x\xE2"},                   // a bad lead before a whole U+00A0
      {"x\xF0\x9F\x98\x80\t", "x\xF0\x9F\x98\x80"},  // a four-byte code point kept
      {"\xE3\x80\x80\xE3\x80\x80", ""},
      {" \xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  // Malformed bytes count one code point each, wherever they stand.
  EXPECT_EQ(count_code_points("a\xE2\x80" "b\x85\xC2\x85"), 6u);
  EXPECT_EQ(code_point_prefix("a\xE2\x80\xE9\xA1\xB9", 3), "a\xE2\x80");
  EXPECT_EQ(utf8_byte_prefix("ab项", 4), "ab");
}

TEST(Text, CutsPrefixesAtCodePointsWhateverTheRuns) {
  // Runs of ASCII of every length around a multi-byte code point and a malformed byte.
  for (std::size_t n = 0; n <= 17; ++n) {
    const std::string ascii(n, 'a');
    const std::string text = ascii + "项" + ascii + "\xFF" + "b";
    EXPECT_EQ(code_point_prefix(text, n), ascii) << n;
    EXPECT_EQ(code_point_prefix(text, n + 1), ascii + "项") << n;
    EXPECT_EQ(code_point_prefix(text, 2 * n + 1), ascii + "项" + ascii) << n;
    EXPECT_EQ(code_point_prefix(text, 2 * n + 2), ascii + "项" + ascii + "\xFF") << n;
    EXPECT_EQ(code_point_prefix(text, 2 * n + 9), text) << n;
    EXPECT_EQ(count_code_points(text), 2 * n + 3) << n;
  }
}

TEST(Text, CountsCodePointsAndUtf16Units) {
  EXPECT_EQ(count_code_points("a项😀"), 3u);
  EXPECT_EQ(count_utf16_units("a项😀"), 4u);
  EXPECT_EQ(utf16_prefix("ab😀c", 3), "ab");
  EXPECT_EQ(utf16_prefix("ab😀c", 4), "ab😀");
  EXPECT_EQ(code_point_prefix("项目报告", 2), "项目");
}

TEST(Text, ValidatesUtf8) {
  EXPECT_TRUE(is_valid_utf8("plain 项目 😀"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE9\xA1"));          // cut short
  // A fault found wherever it falls after a run of ASCII.
  for (std::size_t n = 0; n <= 17; ++n) {
    const std::string ascii(n, 'a');
    EXPECT_TRUE(is_valid_utf8(ascii + "项" + ascii)) << n;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xFF" + "abc")) << n;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xE9\xA1")) << n;
    EXPECT_FALSE(is_valid_utf8("项" + ascii + "\x80" + ascii)) << n;
  }
}

TEST(Text, FoldsOnlyAsciiCase) {
  EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
  EXPECT_TRUE(ascii_iequals("A.PDF", "a.pdf"));
  EXPECT_FALSE(ascii_iequals("Ä", "ä"));
  EXPECT_LT(ascii_icompare("a", "B"), 0);
  EXPECT_LT(ascii_icompare("z", "项"), 0);  // bytes compare unsigned
  EXPECT_EQ(unicode_lower("ÄBC"), "äbc");
}

TEST(Text, LowersFullyAcrossScriptsAndContext) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ΣΑΣ ΑΣ.", "σας ας."},  // the final sigma depends on the letters around it
      {"AΣ 项目", "aς 项目"},
      {"İstanbul 项目 ABC", "i\u0307stanbul 项目 abc"},  // one code point becomes two
      {"ÀÉ项目ABC Ǆ ẞ", "àé项目abc ǆ ß"},
      {"Ａｂｃ ＡＢＣ 報告", "ａｂｃ ａｂｃ 報告"},
      {"项目计划书_V2", "项目计划书_v2"},
      {"项目 ABC Ä 报告 DÉ", "项目 abc ä 报告 dé"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvane
