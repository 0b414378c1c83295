#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ai/ai_client.h"
#include "records/bytes.h"
#include "records/text.h"

namespace quorvane {
namespace {

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

struct FailureCase {
  std::string reply;
  std::string message;
};

// Named by the reply, control characters escaped, so test names stay one readable line.
void PrintTo(const FailureCase& c, std::ostream* os) {
  for (unsigned char ch : c.reply) {
    if (ch < 0x20 || ch == 0x7F) {
      *os << "\\x" << hex_digit(ch >> 4) << hex_digit(ch);
    } else {
      *os << ch;
    }
  }
}

class ReplyFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ReplyFailureTest, AnswersTheMessage) {
  Result<AiAnalysis> result = parse_ai_reply(GetParam().reply);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), GetParam().message);
}

const char kNotJson[] = "AI 返回的分析不是有效 JSON。";
const char kNotObject[] = "AI 返回的分析格式不正确。";
const char kNoFields[] = "AI 没有返回可用于命名的字段。";

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyFailureTest,
    testing::Values(FailureCase{"", kNotJson}, FailureCase{"好的，这是结果", kNotJson},
                    FailureCase{"```JSON\n{\"title\":\"a\"}\n```", kNotJson},
                    FailureCase{"{\"title\":\"a\"} 以上", kNotJson},
                    FailureCase{"{\"title\":\"a\"}{}", kNotJson},
                    FailureCase{"{\"title\":\"a\",}", kNotJson},
                    FailureCase{"\xEF\xBB\xBF{\"title\":\"a\"}", kNotJson},
                    // Not JSON numbers: they stay refused beside the out-of-range ones that pass.
                    FailureCase{"{\"title\":\"a\",\"confidence\":01e999}", kNotJson},
                    FailureCase{"{\"title\":\"a\",\"confidence\":1e999.5}", kNotJson},
                    FailureCase{"{\"title\":\"a\",\"confidence\":+1e999}", kNotJson},
                    FailureCase{"{\"title\":\"a\",\"confidence\":1e999", kNotJson},
                    FailureCase{"[{\"title\":\"a\"}]", kNotObject}, FailureCase{"\"title\"", kNotObject},
                    FailureCase{"null", kNotObject},
                    FailureCase{"{\"authorOrOwner\":\"张三\",\"detectedDate\":\"2024-01-01\"}", kNoFields},
                    FailureCase{"{\"title\":\"  \\u3000 \",\"documentType\":7,\"detectedProject\":null}",
                                kNoFields}));

TEST(ReplyTest, FencesAreDropped) {
  for (const char* reply : {"```json\n{\"title\":\"季度报告\"}\n```", "```\n{\"title\":\"季度报告\"}\n```",
                            "  ```json{\"title\":\"季度报告\"}```  ", "{\"title\":\"季度报告\"}\n```",
                            "\xE3\x80\x80{\"title\":\" 季度报告 \"}\n"}) {
    Result<AiAnalysis> result = parse_ai_reply(reply);
    ASSERT_TRUE(result.ok()) << reply << ": " << result.message();
    EXPECT_EQ(result->title, "季度报告") << reply;
  }
}

TEST(ReplyTest, ConfidenceIsReadAndHeld) {
  struct Case {
    const char* member;  // the text after "confidence": or nothing
    double expected;
  };
  for (const Case& c : {Case{"0.8", 0.8}, Case{"1", 1.0}, Case{"1.7", 1.0}, Case{"-2", 0.0}, Case{"0", 0.0},
                        Case{"\"0.8\"", 0.5}, Case{"null", 0.5}, Case{"[0.8]", 0.5},
                        // Valid numbers beyond a double read as non-finite; a tiny one as zero.
                        Case{"1e999", 0.5}, Case{"-1e999", 0.5}, Case{"1E+400", 0.5},
                        Case{"123456789012345678901234567890e300", 0.5}, Case{"1e-999", 0.0},
                        Case{nullptr, 0.5}}) {
    const std::string reply = c.member == nullptr ? std::string("{\"title\":\"t\"}")
                                                  : std::string("{\"title\":\"t\",\"confidence\":") + c.member + "}";
    Result<AiAnalysis> result = parse_ai_reply(reply);
    ASSERT_TRUE(result.ok()) << reply;
    EXPECT_DOUBLE_EQ(result->confidence, c.expected) << reply;
  }
}

TEST(ReplyTest, TextFieldsAreTrimmedCutAndTyped) {
  const std::string reply = "{\"detectedProject\":\"" + repeat("项", 130) + "\",\"documentType\":\" " +
                            repeat("d", 90) + " \",\"title\":\"  " + repeat("标", 200) +
                            "\",\"version\":2,\"authorOrOwner\":[\"a\"],\"detectedDate\":\"" +
                            repeat("9", 31) + "\",\"reasoningSummary\":\"" + repeat("理", 170) +
                            "\",\"extra\":\"ignored\",\"confidence\":0.9}";
  Result<AiAnalysis> result = parse_ai_reply(reply);
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->detectedProject, repeat("项", 120));
  EXPECT_EQ(result->documentType, repeat("d", 80));
  EXPECT_EQ(result->title, repeat("标", 120));
  EXPECT_EQ(result->version, "");
  EXPECT_EQ(result->authorOrOwner, "");
  EXPECT_EQ(result->detectedDate, repeat("9", 30));
  EXPECT_EQ(result->reasoningSummary, repeat("理", 160));
  EXPECT_DOUBLE_EQ(result->confidence, 0.9);
}

TEST(ReplyTest, AnOutOfRangeNumberKeepsTheRestOfTheReply) {
  Result<AiAnalysis> result =
      parse_ai_reply("{\"version\":1e999,\"title\":\"季度 \\\" 1e999\",\"x\":[-1e999,{\"y\":2e308}],\"confidence\":1e999}");
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->title, "季度 \" 1e999");  // text inside a string is untouched
  EXPECT_EQ(result->version, "");
  EXPECT_DOUBLE_EQ(result->confidence, 0.5);
}

TEST(ReplyTest, OneNamingFieldIsEnough) {
  for (const char* reply : {"{\"detectedProject\":\"P\"}", "{\"documentType\":\"合同\"}", "{\"title\":\"T\"}"}) {
    EXPECT_TRUE(parse_ai_reply(reply).ok()) << reply;
  }
}

}  // namespace
}  // namespace quorvane
