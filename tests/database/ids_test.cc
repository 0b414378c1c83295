/*
 * Checks the id and time helpers: new_id yields lowercase version-4 UUID text, and format_rfc3339
 * and now_rfc3339 yield UTC text with a +00:00 offset and the shortest fraction.
 */
#include "database/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvane {
namespace {

TEST(Ids, HaveTheVersion4Shape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_id();
    ASSERT_EQ(id.size(), 36u);
    for (int dash : {8, 13, 18, 23}) EXPECT_EQ(id[dash], '-') << id;
    // Index 14 holds the version digit and index 19 the variant, which must be 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  // No repeats among 200 ids.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Timestamps, UseTheFewestFractionDigitsAndANumericOffset) {
  const std::int64_t t = 1740816930;  // 2025-03-01T08:15:30Z
  struct Case {
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, "2025-03-01T08:15:30+00:00"},
      {120000000, "2025-03-01T08:15:30.120+00:00"},
      {1000, "2025-03-01T08:15:30.000001+00:00"},
      {123456700, "2025-03-01T08:15:30.123456700+00:00"},
      {999999999, "2025-03-01T08:15:30.999999999+00:00"},
  };
  // The fraction is cut to 3, 6 or 9 digits: 120000000 ns prints .120, 1000 ns prints .000001 and
  // 123456700 ns keeps all nine. Zero prints no fraction at all.
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(t, c.nanos), c.text);
  EXPECT_EQ(format_rfc3339(0, 0), "1970-01-01T00:00:00+00:00");
}

TEST(Timestamps, NowIsUtcWithOffsetAndSortsAsText) {
  const std::string a = now_rfc3339();
  const std::string b = now_rfc3339();
  EXPECT_EQ(a.substr(a.size() - 6), "+00:00");
  EXPECT_EQ(a.find('Z'), std::string::npos);
  // Two calls made in order also compare in order as plain text.
  EXPECT_LE(a, b);
  // A shorter fraction sorts before a longer one that extends it.
  EXPECT_LT(format_rfc3339(5, 100000000), format_rfc3339(5, 100000001));
  // No fraction sorts first, because the '+' of the offset precedes '.' in ASCII.
  EXPECT_LT(format_rfc3339(5, 0), format_rfc3339(5, 1));
}

}  // namespace
}  // namespace quorvane
