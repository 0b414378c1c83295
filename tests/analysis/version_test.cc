/*
 * Checks how version tokens are read from file names, how copy suffixes are stripped, and how
 * names reduce to a group key. It also checks how files sharing a key are numbered into a version
 * sequence. The last test feeds FileRecord lists built by the file helper and compares maps of
 * record id to inferred version number.
 */
#include "analysis/version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane {
namespace {

// The token is the last non-empty piece of the stem split on "_", space or "-". It must be one or
// more v/V, an optional single "+", then ASCII digits whose value lies in 1–999, with leading
// zeros allowed. The result keeps one lower-case "v" plus the rest. A dot is no separator, so
// "方案.v2" has no token.
TEST(DetectVersion, ReadsTheLastSeparatedToken) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"方案_v2.docx", "v2"},
      {"方案 V02 终稿.docx", "v02"},
      {"方案_vv3.docx", "v3"},
      {"方案_VvV7.docx", "v7"},
      {"方案_v0.docx", std::nullopt},
      {"方案_v1000.docx", std::nullopt},
      {"方案_v999.docx", "v999"},
      {"方案_v0001.docx", "v0001"},
      {"方案_v00000000000000000007.docx", "v00000000000000000007"},
      {"方案_v99999999999999999999.docx", std::nullopt},  // too long for 32 bits
      {"方案_v.docx", std::nullopt},
      {"方案v2.docx", std::nullopt},
      {"方案_v2_v3.docx", "v3"},
      {"方案_v2_final.docx", "v2"},
      {"方案_v+5.docx", "v+5"},
      {"方案_v++5.docx", std::nullopt},
      {"方案_v-5.docx", std::nullopt},  // "-" separates "v" from "5"
      {"方案_v5a.docx", std::nullopt},
      {"方案_２.docx", std::nullopt},
      {"方案.v2.docx", std::nullopt},
      {"report-V4", "v4"},      // no extension: the whole name is the stem
      {"v3.pdf", "v3"},
      {".v3", std::nullopt},    // a leading dot is no extension, so the token is ".v3"
      {"方案_v2__.docx", "v2"},  // empty tokens are passed over
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(detect_version(name), expected) << name;
}

// Exactly one suffix is removed, and only at the very end. The remainder is then cleaned, so
// "Report Final" gains an underscore and "报告副本副本" keeps one "副本".
TEST(StripCopySuffixes, RemovesAtMostOneSuffixThenCleans) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"报告最终版2", "报告"},
      {"报告最终版", "报告"},
      {"报告修改版", "报告"},
      {"报告修改稿", "报告"},
      {"报告最新版", "报告"},
      {"报告 - 副本", "报告"},
      {"报告_副本", "报告"},
      {"报告副本", "报告"},
      {"报告副本副本", "报告副本"},
      {"报告(1)", "报告"},
      {"报告（1）", "报告"},
      {"报告修改版(1)", "报告修改版"},
      {"报告(1) ", "报告(1)"},  // exact end only, no trimming before the test
      {"Report Final", "Report_Final"},
      {"副本", ""},
  };
  for (const auto& [stem, expected] : cases) EXPECT_EQ(strip_copy_suffixes(stem), expected) << stem;
}

// Drops the extension, a trailing version token and one copy suffix, then lower-cases with full
// Unicode rules. A name that is only a year or a version yields an empty key.
TEST(VersionGroupKey, ReducesVersionsOfOneDocumentToOneKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"报告.docx", "报告"},
      {"报告修改版.docx", "报告"},
      {"报告最终版2.docx", "报告"},
      {"报告 - 副本.docx", "报告"},
      {"报告_副本.docx", "报告"},
      {"报告修改版(1).docx", "报告修改版"},
      {"Report_V2.docx", "report"},
      {"report-v3.docx", "report"},
      {"报告2_v3.docx", "报告2"},
      {"2024.pdf", ""},
      {"v2.pdf", ""},
      {"ÄRGER_v1.txt", "ärger"},  // full Unicode lower-casing
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(version_group_key(name), expected) << name;
}

// Builds a record with just the fields the grouping reads: id, name and optional modification
// time.
FileRecord file(std::string id, std::string name, std::optional<std::string> modified) {
  FileRecord f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.modifiedAt = std::move(modified);
  return f;
}

// Within each group, numbering starts at 1 in order of modification time, with a missing time
// first. Ties are broken by name bytes, so "R" precedes "r", and then by input order. Records
// whose key is empty get no entry at all.
TEST(InferGroupVersions, NumbersEachGroupByModificationTimeThenName) {
  struct Case {
    std::string label;
    std::vector<FileRecord> files;
    std::unordered_map<std::string, std::uint64_t> expected;
  };
  const std::string t1 = "2024-01-01T00:00:00Z";
  const std::string t2 = "2024-02-01T00:00:00Z";
  const std::string t3 = "2024-03-01T00:00:00Z";
  const std::vector<Case> cases = {
      {"modification order",
       {file("c", "报告最终版2.docx", t3), file("a", "报告.docx", t1),
        file("b", "报告修改版.docx", t2)},
       {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"equal times fall back to name bytes",
       {file("c", "报告最终版2.docx", t1), file("b", "报告修改版.docx", t1),
        file("a", "报告.docx", t1)},
       {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"upper case sorts before lower case",
       {file("lower", "report-v3.docx", t1), file("upper", "Report_V2.docx", t1)},
       {{"upper", 1}, {"lower", 2}}},
      {"explicit tokens still follow modification times",
       {file("v2", "Report_V2.docx", t2), file("v3", "report-v3.docx", t1)},
       {{"v3", 1}, {"v2", 2}}},
      {"no modification time comes first",
       {file("a", "报告.docx", t1), file("b", "报告修改版.docx", std::nullopt),
        file("c", "报告_副本.docx", std::nullopt)},
       {{"c", 1}, {"b", 2}, {"a", 3}}},  // "_" sorts before any Chinese character
      {"ties keep the caller's order",
       {file("second", "报告.docx", t1), file("first", "报告.docx", t1)},
       {{"second", 1}, {"first", 2}}},
      {"separate groups and empty keys",
       {file("a", "报告.docx", t2), file("b", "报告修改版(1).docx", t1),
        file("c", "2024.pdf", t1), file("d", "方案.docx", t1)},
       {{"a", 1}, {"b", 1}, {"d", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_group_versions(c.files), c.expected) << c.label;
}

}  // namespace
}  // namespace quorvane
