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

}  // namespace
}  // namespace quorvane
