/*
 * Covers decode_text_with_bom on marked UTF-8 and UTF-16, unmarked UTF-8 and the gb18030 fallback
 * for bytes that are not valid UTF-8, then unfinished_utf8_tail and plain-text extraction's
 * character cut and byte limit. Each table row carries a name that is printed on failure.
 */
#include <gtest/gtest.h>

#include "parsers/decode.h"
#include "parsers/extract.h"
#include "records/text.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::TempDir;

// The UTF-8 form of the replacement character, which every malformed sequence below becomes.
const std::string kFffd = "\xEF\xBF\xBD";

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;
};

TEST(DecodeTextWithBom, ByteOrderMarksAndFallbacks) {
  // With a UTF-8 mark each bad sequence becomes replacement characters, while a UTF-16 mark
  // selects that decoder and drops a trailing odd byte: the 7-byte case holds the mark, two units
  // and one stray byte, giving AB.
  const DecodeCase cases[] = {
      {"utf8 mark dropped", "\xEF\xBB\xBFHello", "Hello"},
      {"utf8 mark, broken sequence is one U+FFFD", "\xEF\xBB\xBF" "a\xE2\x82" "b", "a" + kFffd + "b"},
      {"utf8 mark, invalid lead then stray continuation", "\xEF\xBB\xBF\xC0\x80", kFffd + kFffd},
      {"utf8 mark, surrogate encoding", "\xEF\xBB\xBF\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"utf8 mark, truncated at end", "\xEF\xBB\xBFx\xF0\x9F\x98", "x" + kFffd},
      {"utf16le odd byte dropped", std::string("\xFF\xFE" "A\0B\0C", 7), "AB"},
      {"utf16be", std::string("\xFE\xFF\0A", 4), "A"},
      {"utf16le pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {"utf16le lone high surrogate", std::string("\xFF\xFE\x3D\xD8" "A\0", 6), kFffd + "A"},
      {"utf16le lone low surrogate", std::string("\xFF\xFE\x00\xDC", 4), kFffd},
      {"utf16be high surrogate at end", std::string("\xFE\xFF\xD8\x3D", 4), kFffd},
      {"utf8 without mark", "\xE4\xB8\xAD\xE6\x96\x87", "中文"},
      {"gbk", "\xD6\xD0\xCE\xC4", "中文"},
      {"empty", "", ""},
      {"mark only", "\xEF\xBB\xBF", ""},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(decode_text_with_bom(c.bytes), c.text) << c.name;
  }
}

// WHATWG gb18030 decoding, reached through content that is not valid UTF-8.
TEST(DecodeTextWithBom, GbkDecoderSteps) {
  // When a byte breaks a multi-byte code, the bytes after the lead are decoded again, as in the
  // second-byte case where one replacement is followed by 0 and A.
  const DecodeCase cases[] = {
      {"euro byte", "\x80", "€"},
      {"0xFF is an error", "\xFF" "a", kFffd + "a"},
      {"two-byte codes", "\x81\x40\x81\x41", "丂丄"},
      {"ASCII trail is read again", "\x81\x7F", kFffd + "\x7F"},
      {"four-byte, first BMP pointer", "\x81\x30\x81\x30", "\xC2\x80"},
      {"four-byte, special pointer 7457", "\x81\x35\xF4\x37", "\xEE\x9F\x87"},
      {"four-byte, last BMP pointer", "\x84\x31\xA4\x39", "\xEF\xBF\xBF"},
      {"four-byte, first supplementary", "\x90\x30\x81\x30", "\xF0\x90\x80\x80"},
      {"four-byte, last supplementary", "\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF"},
      {"four-byte, unassigned pointer", "\x84\x31\xA5\x30", kFffd},
      // glibc's newer tables disagree with the WHATWG index and ranges on these.
      {"0xA3A0 is the ideographic space", "\xA3\xA0", "\xE3\x80\x80"},
      {"0xFE51 stays in the private use area", "\xFE\x51", "\xEE\xA0\x96"},
      {"four-byte range code glibc leaves unmapped", "\x84\x31\x82\x36\x82\x35\x90\x37", "\xEF\xB8\x90\xE9\xBE\xB4"},
      {"second byte broken: two bytes read again", "\x81\x30" "A", kFffd + "0A"},
      {"third byte broken: three bytes read again", "\x81\x30\x81" "A", kFffd + "0丄"},
      {"unfinished at end", "ok\x81\x30\x81", "ok" + kFffd},
      {"mixed with ASCII", "caf\xD6\xD0!", "caf中!"},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(decode_text_with_bom(c.bytes), c.text) << c.name;
  }
}

// The tail is the count of trailing bytes that start a character left unfinished: the three bytes
// of an unfinished character after a give 3, and a complete character gives 0.
TEST(UnfinishedUtf8Tail, OnlyWellFormedStartsCount) {
  const struct {
    std::string bytes;
    std::size_t tail;
  } cases[] = {
      {"a\xE4\xB8", 2}, {"a\xE4", 1}, {"a\xF0\x9F\x98", 3}, {"\xE4\xB8\xAD", 0},
      {"a\xE0\x80", 0},  // no character starts E0 80
      {"ab", 0},         {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parsers::unfinished_utf8_tail(c.bytes), c.tail) << c.bytes;
}

TEST(ExtractPlainText, ReadsAndCuts) {
  TempDir dir;
  {
    // An empty file is a success with empty text, not an error.
    auto text = extract_text(dir.write("empty.txt", "").string(), "txt");
    ASSERT_TRUE(text.ok()) << text.message();
    EXPECT_EQ(*text, "");
  }
  {
    // The upper-case extension is accepted and unmarked GBK bytes are decoded.
    auto text = extract_text(dir.write("gbk.TXT", "\xD6\xD0\xCE\xC4").string(), "TXT");
    ASSERT_TRUE(text.ok()) << text.message();
    EXPECT_EQ(*text, "中文");
  }
  {
    // 25,000 emoji: the cut counts characters, not bytes or UTF-16 units.
    std::string emoji;
    // 25,000 four-byte characters make 100,000 bytes; the cut keeps 20,000 characters, 80,000
    // bytes, where counting bytes would keep 5,000 characters and counting UTF-16 units 10,000.
    for (int i = 0; i < 25000; ++i) emoji += "\xF0\x9F\x98\x80";
    auto text = extract_text(dir.write("emoji.txt", emoji).string(), "txt");
    ASSERT_TRUE(text.ok()) << text.message();
    EXPECT_EQ(*text, emoji.substr(0, 20000 * 4));
  }
}

TEST(ExtractPlainText, ReadsOnlyTheFirstFourMiB) {
  TempDir dir;
  std::string e_acute;
  // Two-byte characters fill the first kMaxTextFileBytes bytes, then 1 MiB of bytes that are never
  // valid UTF-8 follows.
  for (std::size_t i = 0; i < kMaxTextFileBytes / 2; ++i) e_acute += "\xC3\xA9";
  std::string expected;
  // Expected holds 20,000 characters, the extraction cut.
  for (int i = 0; i < 20000; ++i) expected += "\xC3\xA9";
  {
    // Invalid bytes after the limit are never read, so the text stays UTF-8.
    auto text = extract_text(dir.write("long.txt", e_acute + std::string(1 << 20, '\xFF')).string(), "txt");
    ASSERT_TRUE(text.ok()) << text.message();
    EXPECT_EQ(*text, expected);
  }
  {
    // The limit falls inside a three-byte character: still UTF-8, not GBK.
    std::string han;
    while (han.size() < 5 * (1 << 20)) han += "中";
    // A limit not divisible by 3 makes the cut at the limit split a character, which must not send
    // the whole read to the GBK fallback.
    ASSERT_NE(kMaxTextFileBytes % 3, 0u);
    std::string han_expected;
    for (int i = 0; i < 20000; ++i) han_expected += "中";
    auto text = extract_text(dir.write("han.txt", han).string(), "txt");
    ASSERT_TRUE(text.ok()) << text.message();
    EXPECT_EQ(*text, han_expected);
  }
}

}  // namespace
}  // namespace quorvane
