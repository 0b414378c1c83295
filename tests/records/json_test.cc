/*
 * Exercises the record JSON layer from both sides. The serialize_* functions, run through to_json,
 * must give exact text with a fixed field order. The visit_* readers parse stored text into
 * records, take an object or a positional array, and reject bad input with a message ending in a
 * line and a 1-based byte column. The decode_*_arg readers take an already parsed nlohmann::json
 * value and report the same kinds of error with no position. The round-trip tests require that
 * reading text back and writing it again gives the same bytes.
 */
#include "records/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane {
namespace {

using ::testing::StartsWith;

// Replaces the one occurrence of `from` in `text`; fails the test when it is not there.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match is replaced; on a miss the expectation fails but the text comes back
  // unchanged, so the case still runs and fails its own check.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string col(std::size_t c) { return " at line 1 column " + std::to_string(c); }

// Every field is set: the empty author and date cover empty strings, the non-ASCII names must pass
// unescaped, the newline must be escaped, and 0.67 has no exact binary form, so it tests shortest
// float printing.
FileAnalysis sample_analysis() {
  FileAnalysis a;
  a.fileId = "f-1";
  a.originalName = "季度报告.docx";
  a.extension = "docx";
  a.detectedProject = "Apollo";
  a.documentType = "报告";
  a.title = "Q3 plan";
  a.version = "v2";
  a.authorOrOwner = "";
  a.detectedDate = "";
  a.suggestedName = "Apollo_报告_v2.docx";
  a.suggestedFolder = "Apollo/报告";
  a.confidence = 0.67;
  a.reasoningSummary = "line one\nline two";
  a.provider = "heuristic";
  return a;
}

// One item has no message and must write null; the other has one. The two snapshots each carry a
// 64-character hash and a size.
StoredPreview sample_stored_preview() {
  StoredPreview sp;
  sp.publicPreview.previewId = "p-1";
  sp.publicPreview.workspaceId = "w-1";
  sp.publicPreview.items = {
      {"f-1", "/w/a.docx", "/w/Apollo/b.docx", "RENAME_MOVE", std::nullopt},
      {"f-2", "/w/c.txt", "/w/c.txt", "NO_CHANGE", std::string("已是建议名称")},
  };
  sp.publicPreview.renameCount = 1;
  sp.publicPreview.moveCount = 1;
  sp.publicPreview.skipCount = 1;
  sp.publicPreview.conflictCount = 0;
  sp.publicPreview.expiresAt = "2024-05-01T10:10:00.123456789+00:00";
  sp.snapshots = {
      {"f-1", "/w/a.docx", std::string(64, 'a'), 2048, "b.docx", "Apollo"},
      {"f-2", "/w/c.txt", std::string(64, 'b'), 7, "c.txt", ""},
  };
  return sp;
}

// Absent optionals are written as null rather than left out, and each record's keys come in a
// fixed order.
TEST(JsonWrite, AbsentOptionalsAreNull) {
  Workspace w{"w-1", "Docs", std::nullopt, "{project}", "2024-05-01T10:00:00+00:00", false};
  EXPECT_EQ(to_json(serialize_workspace, w),
            R"({"id":"w-1","name":"Docs","rootPath":null,"namingTemplate":"{project}",)"
            R"("createdAt":"2024-05-01T10:00:00+00:00","isDemo":false})");

  FileRecord f;
  f.id = "f-1";
  f.workspaceId = "w-1";
  f.path = "/w/a.txt";
  f.name = "a.txt";
  f.extension = "txt";
  // The largest u64, 2^64-1, must be written as this exact integer, not as a float.
  f.size = 18446744073709551615u;
  f.sha256 = "ab";
  f.status = "unanalysed";
  EXPECT_EQ(to_json(serialize_file_record, f),
            R"({"id":"f-1","workspaceId":"w-1","path":"/w/a.txt","name":"a.txt","extension":"txt",)"
            R"("size":18446744073709551615,"createdAt":null,"modifiedAt":null,"sha256":"ab",)"
            R"("duplicateOf":null,"status":"unanalysed","extractError":null,"analysis":null})");

  ActivityEntry e{"a-1", std::nullopt, "settings", "设置已保存。", "2024-05-01T10:00:00+00:00"};
  EXPECT_EQ(to_json(serialize_activity_entry, e),
            R"({"id":"a-1","workspaceId":null,"kind":"settings","message":"设置已保存。",)"
            R"("createdAt":"2024-05-01T10:00:00+00:00"})");

  // Once set, the nested analysis is written inline as an object where null stood before.
  f.analysis = sample_analysis();
  const std::string with = to_json(serialize_file_record, f);
  EXPECT_NE(with.find(R"("analysis":{"fileId":"f-1",)"), std::string::npos) << with;
}

// Floats use the shortest digits that read back exactly, and integral values get ".0". Exponents
// from -5 to 15 print as decimals: 0.00001 stays decimal, while 1e-6 and 1e16 switch to exponent
// form with no '+' or padding. NaN and infinity become null.
TEST(JsonWrite, FloatsAreShortestWithAFraction) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.67, "0.67"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345e16, "1.2345e16"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // Each case is appended to an empty string, so the whole output is the number alone.
  for (const auto& c : cases) {
    std::string out;
    append_json_f64(out, c.v);
    EXPECT_EQ(out, c.text);
  }
  FileAnalysis a = sample_analysis();
  // An integer assigned to confidence still prints as 1.0, because the field is a double.
  a.confidence = 1;
  EXPECT_NE(to_json(serialize_file_analysis, a).find(R"("confidence":1.0,)"), std::string::npos);
  a.confidence = 0.67;
  EXPECT_NE(to_json(serialize_file_analysis, a).find(R"("confidence":0.67,)"), std::string::npos);
}

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControls) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"line one\nline two", R"("line one\nline two")"},
      {"say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
      {"\b\t\f\r", R"("\b\t\f\r")"},
      {std::string("a\0b\x01\x1f", 5), R"("a\u0000b\u0001\u001f")"},
      {"季度报告 / \x7f \u2028 😀", "\"季度报告 / \x7f \u2028 😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(append_json_string, c.in), c.out);
}

// Each special byte is put at every offset from 0 to 20 of a 21-byte text. Both the escaped output
// and the read-back through FileAnalysis are checked at each offset.
TEST(JsonWrite, EscapesAndReadsBackAtEveryPositionOfALongText) {
  const struct {
    char c;
    const char* escaped;
  } specials[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}};
  for (const auto& sp : specials) {
    for (std::size_t pos = 0; pos <= 20; ++pos) {
      // The two lengths always add up to 20, so the text is 21 bytes. The 0xE9 bytes do not form
      // valid UTF-8 and must still be copied unchanged.
      const std::string head(pos, 'a'), tail(20 - pos, '\xE9');  // the tail: bytes above 0x7F
      const std::string text = head + sp.c + tail;
      EXPECT_EQ(to_json(append_json_string, text), "\"" + head + sp.escaped + tail + "\"") << pos;

      FileAnalysis a;
      a.title = "项目" + head + sp.c + "报告";
      // Two specials in a row check that consecutive escapes read back.
      a.reasoningSummary = std::string(pos, 'x') + sp.c + sp.c;
      // A default FileAnalysis with only two fields set must still read back, so empty strings and
      // the default confidence are acceptable values.
      Result<FileAnalysis> back = visit_file_analysis_json_map(to_json(serialize_file_analysis, a));
      ASSERT_TRUE(back.ok()) << back.message();
      EXPECT_EQ(back->title, a.title);
      EXPECT_EQ(back->reasoningSummary, a.reasoningSummary);
    }
  }
}

// Empty vectors are written as [], and a StoredPreview is written as
// {"public":...,"snapshots":[...]}.
TEST(JsonWrite, JobResults) {
  ScanResult scan{0, {}, {}};
  EXPECT_EQ(to_json(serialize_scan_result, scan), R"({"scanned":0,"files":[],"warnings":[]})");

  TransactionResult undo{"t-1", "undone", 0, 1, {{"f-1", "/w/b.txt", "/w/a.txt", "UNDO", std::nullopt}}, "已撤销。"};
  EXPECT_EQ(to_json(serialize_transaction_result, undo),
            R"({"id":"t-1","status":"undone","applied":0,"undone":1,"items":[{"fileId":"f-1",)"
            R"("oldPath":"/w/b.txt","newPath":"/w/a.txt","kind":"UNDO","message":null}],)"
            R"("message":"已撤销。"})");

  EXPECT_EQ(to_json(serialize_progress_payload, ProgressPayload{"extract", 1, 3}),
            R"({"phase":"extract","current":1,"total":3})");
  EXPECT_EQ(to_json(serialize_analyze_result, AnalyzeResult{0, {}}), R"({"analyzed":0,"files":[]})");

  const std::string stored = to_json(serialize_stored_preview, sample_stored_preview());
  EXPECT_THAT(stored, StartsWith(R"({"public":{"previewId":"p-1","workspaceId":"w-1","items":[{)"));
  EXPECT_NE(stored.find(R"("renameCount":1,"moveCount":1,"skipCount":1,"conflictCount":0,)"), std::string::npos);
  EXPECT_NE(stored.find(R"(},"snapshots":[{"fileId":"f-1","path":"/w/a.docx","sha256":")"), std::string::npos);
}

TEST(JsonRead, StoredFileAnalysis) {
  const std::string base = to_json(serialize_file_analysis, sample_analysis());
  // The integer 1 where 0.67 stood must read as an f64.
  const std::string with_confidence_one = replaced(base, "0.67", "1");
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // Each variant below derives its expected column from the text itself, as the 1-based byte
  // position of the character where the reader stops.
  const std::string no_provider = replaced(base, R"(,"provider":"heuristic")", "");
  // Keys are case-sensitive, so "FileId" is skipped as unknown and fileId is reported missing at
  // the closing brace.
  const std::string case_key = replaced(base, R"("fileId")", R"("FileId")");
  const std::string null_author = replaced(base, R"("authorOrOwner":"")", R"("authorOrOwner":null)");
  // A second title key placed before "version" must be refused, with the column at the closing
  // quote of the repeated key.
  const std::string twice = replaced(base, R"("version")", R"("title":"again","version")");
  const Case cases[] = {
      {replaced(base, R"({"fileId")", R"({"extra":{"a":[1,-2.5e3,true,null,"x\u00e9"]},"fileId")"), ""},
      {with_confidence_one, ""},
      {" \r\n\t" + base + " \n", ""},
      {no_provider, "missing field `provider`" + col(no_provider.size())},
      {case_key, "missing field `fileId`" + col(case_key.size())},
      {null_author, "invalid type: null, expected a string" +
                        col(null_author.find("null,") + 4)},
      {twice, "duplicate field `title`" + col(twice.find(R"("title":"again")") + 7)},
      {replaced(base, "0.67", R"("0.67")"),
       R"(invalid type: string "0.67", expected f64)" + col(base.find("0.67") + 6)},
      {replaced(base, R"({"fileId")", R"({"extra":[1,},"fileId")"), "expected value" + col(13)},
      {base + "x", "trailing characters" + col(base.size() + 1)},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"x\"", "invalid type: string \"x\", expected struct FileAnalysis at line 1 column 3"},
      {"{\n  \"fileId\": 5", "invalid type: integer `5`, expected a string at line 2 column 13"},
      {base.substr(0, 40), "EOF while parsing a string" + col(40)},
  };
  for (const auto& c : cases) {
    auto r = visit_file_analysis_json_map(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << "\n" << (r.ok() ? "" : r.message());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.message(), c.error) << c.text;
    }
  }
  auto one = visit_file_analysis_json_map(with_confidence_one);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->confidence, 1.0);
  // Reading "1" and writing it back changes only that number, to "1.0".
  EXPECT_EQ(to_json(serialize_file_analysis, *one), replaced(base, "0.67", "1.0"));
}

// The array form lists the 14 fields in declaration order. Thirteen elements fail at the closing
// bracket, and a fifteenth is reported as trailing characters at its opening quote.
TEST(JsonRead, StoredFileAnalysisArrayForm) {
  const FileAnalysis a = sample_analysis();
  std::string values;
  for (const auto& s : {a.fileId, a.originalName, a.extension, a.detectedProject, a.documentType, a.title,
                        a.version, a.authorOrOwner, a.detectedDate, a.suggestedName, a.suggestedFolder}) {
    append_json_string(values, s);
    values += ',';
  }
  // The last two values are added by hand, and the summary is already written escaped.
  values += R"(0.67,"line one\nline two")";
  const std::string fourteen = "[" + values + R"(,"heuristic"])";
  const std::string thirteen = "[" + values + "]";
  const std::string fifteen = "[" + values + R"(,"heuristic","more"])";

  auto ok = visit_file_analysis_json_map(fourteen);
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(to_json(serialize_file_analysis, *ok), to_json(serialize_file_analysis, a));

  auto short_one = visit_file_analysis_json_map(thirteen);
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.message(),
            "invalid length 13, expected struct FileAnalysis with 14 elements" + col(thirteen.size()));
  auto long_one = visit_file_analysis_json_map(fifteen);
  ASSERT_FALSE(long_one.ok());
  EXPECT_EQ(long_one.message(), "trailing characters" + col(fifteen.find("\"more\"") + 1));
}

// The default settings write maxAiTextLength as 2400. Each variant swaps that value and expects
// the error at the 1-based column of the replacement's last byte, which is after_value plus its
// length.
TEST(JsonRead, StoredSettings) {
  const std::string base = to_json(serialize_settings, default_settings());
  auto with_length = [&](const std::string& v) { return replaced(base, "2400", v); };
  const std::string no_theme = replaced(base, R"(,"theme":"dark")", "");
  const std::size_t after_value = base.find("2400");  // columns below are 1-based ends of the value
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {no_theme, "missing field `theme`" + col(no_theme.size())},
      {with_length("-1"), "invalid value: integer `-1`, expected u64" + col(after_value + 2)},
      {with_length("10.5"), "invalid type: floating point `10.5`, expected u64" + col(after_value + 4)},
      {with_length("2.4e3"), "invalid type: floating point `2400.0`, expected u64" + col(after_value + 5)},
      {with_length("-0"), "invalid type: floating point `-0.0`, expected u64" + col(after_value + 2)},
      {with_length("18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64" + col(after_value + 20)},
      {with_length("1e999"), "number out of range" + col(after_value + 5)},
      {with_length(R"("2400")"), R"(invalid type: string "2400", expected u64)" + col(after_value + 6)},
      {with_length(R"("a\n项\u00a0")"),
       R"(invalid type: string "a\n项\u{a0}", expected u64)" + col(after_value + 14)},
      {with_length("02400"), "invalid number" + col(after_value + 2)},
      {with_length("18446744073709551615"), ""},
      {replaced(base, "false", "0"), "invalid type: integer `0`, expected a boolean" + col(base.find("false") + 1)},
  };
  for (const auto& c : cases) {
    auto r = visit_settings_json_map(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(r->maxAiTextLength, 18446744073709551615u);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.message(), c.error) << c.text;
    }
  }
}

// The reader must skip an unknown value nested 200000 levels deep without failing. The same
// brackets left open must be refused, because the ',' comes where a value is expected.
TEST(JsonRead, IgnoredValuesMayNestDeeplyButMustBeValid) {
  const std::string base = to_json(serialize_settings, default_settings());
  const std::size_t depth = 200000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  // The first "{" is the one that opens the object, so "x" becomes the first key.
  EXPECT_TRUE(visit_settings_json_map(replaced(base, "{", "{\"x\":" + deep + ",")).ok());
  auto open = visit_settings_json_map(replaced(base, "{", "{\"x\":" + std::string(depth, '[') + ","));
  ASSERT_FALSE(open.ok());
  EXPECT_THAT(open.message(), StartsWith("expected value at line 1 column"));
}

TEST(JsonRead, StoredPreview) {
  const StoredPreview sample = sample_stored_preview();
  const std::string base = to_json(serialize_stored_preview, sample);
  const std::string pub = to_json(serialize_preview, sample.publicPreview);
  // 12 is the length of "snapshots": with its quotes and colon.
  const std::size_t snaps_at = base.find(R"("snapshots":)") + 12;
  const std::string snaps = base.substr(snaps_at, base.size() - 1 - snaps_at);  // the array alone
  const std::string no_kind = replaced(base, R"(,"kind":"RENAME_MOVE")", "");
  const std::string twice = "{\"public\":" + pub + ",\"public\":" + pub + ",\"snapshots\":" + snaps + "}";
  const std::string as_object = replaced(base, R"("snapshots":[)", R"("snapshots":{"a":[)");
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {replaced(base, R"("kind":"RENAME_MOVE","message":null)", R"("kind":"RENAME_MOVE")"), ""},
      {replaced(base, R"({"public")", R"({"note":[{"x":null}],"public")"), ""},
      {"[" + pub + "," + snaps + "]", ""},
      {replaced(base, R"({"fileId":"f-1","oldPath":"/w/a.docx","newPath":"/w/Apollo/b.docx","kind":"RENAME_MOVE","message":null})",
                R"(["f-1","/w/a.docx","/w/Apollo/b.docx","RENAME_MOVE",null])"),
       ""},
      {no_kind, "missing field `kind`" + col(no_kind.find("null}") + 5)},
      {"{\"public\":" + pub + "}", "missing field `snapshots`" + col(pub.size() + 11)},
      {twice, "duplicate field `public`" + col(10 + pub.size() + 9)},
      {as_object, "invalid type: map, expected a sequence" + col(as_object.find(R"("snapshots":)") + 12)},
      {replaced(base, R"("size":2048)", R"("size":-1)"),
       "invalid value: integer `-1`, expected u64" + col(base.find(R"("size":2048)") + 9)},
      {replaced(base, R"("size":2048)", R"("size":10.5)"),
       "invalid type: floating point `10.5`, expected u64" + col(base.find(R"("size":2048)") + 11)},
      {"[" + pub + "]", "invalid length 1, expected struct StoredPreview with 2 elements" + col(pub.size() + 2)},
  };
  for (const auto& c : cases) {
    auto r = visit_stored_preview_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << "\n" << (r.ok() ? "" : r.message());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.message(), c.error) << c.text;
    }
  }

  // The 26-byte array ends at column 26.
  auto item4 = visit_preview_item_json_map(R"(["f-1","/a","/b","RENAME"])");
  ASSERT_FALSE(item4.ok());
  EXPECT_EQ(item4.message(), "invalid length 4, expected struct PreviewItem with 5 elements at line 1 column 26");
  // A duplicate is refused even when the first value was null. Column 25 is the closing quote of
  // the second key.
  auto message_twice = visit_preview_item_json_map(R"({"message":null,"message":"x"})");
  ASSERT_FALSE(message_twice.ok());
  EXPECT_EQ(message_twice.message(), "duplicate field `message` at line 1 column 25");
  // The snapshot reader accepts only the array form, and it fails before reading the '{', at
  // column 0.
  auto snapshot_object = visit_source_snapshot_json_map(R"({"fileId":"f"})");
  ASSERT_FALSE(snapshot_object.ok());
  EXPECT_EQ(snapshot_object.message(), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(JsonRoundTrip, EveryReadRecord) {
  FileAnalysis a = sample_analysis();
  // The control byte, tab, quote, slash, emoji and NUL must all read back. The explicit length
  // keeps the bytes after the NUL.
  a.reasoningSummary = std::string("ctl \x01 tab\t quote\" slash/ 😀 \0 end", 34);
  // Each value must read back bit-equal, so the shortest printing must round-trip for tiny, huge,
  // zero and repeating values.
  for (double v : {0.1, 1e-7, 1e300, 0.0, 1.0 / 3}) {
    a.confidence = v;
    auto back = visit_file_analysis_json_map(to_json(serialize_file_analysis, a));
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(back->confidence, v);
    EXPECT_EQ(back->reasoningSummary, a.reasoningSummary);
    EXPECT_EQ(to_json(serialize_file_analysis, *back), to_json(serialize_file_analysis, a));
  }

  Settings s = default_settings();
  // A key holding a quote and non-ASCII text must survive escaping and reading back.
  s.apiKey = "sk-\"秘密\"";
  s.maxAiTextLength = 18446744073709551615u;
  s.suggestMoveFiles = true;
  auto settings = visit_settings_json_map(to_json(serialize_settings, s));
  ASSERT_TRUE(settings.ok()) << settings.message();
  EXPECT_EQ(to_json(serialize_settings, *settings), to_json(serialize_settings, s));

  const StoredPreview sp = sample_stored_preview();
  auto preview = visit_stored_preview_json(to_json(serialize_stored_preview, sp));
  ASSERT_TRUE(preview.ok()) << preview.message();
  EXPECT_EQ(to_json(serialize_stored_preview, *preview), to_json(serialize_stored_preview, sp));
  // A null message reads back as absent, not as an empty string.
  EXPECT_FALSE(preview->publicPreview.items[0].message.has_value());
  EXPECT_EQ(preview->publicPreview.items[1].message, "已是建议名称");

  auto alone = visit_preview_json_map(to_json(serialize_preview, sp.publicPreview));
  ASSERT_TRUE(alone.ok()) << alone.message();
  EXPECT_EQ(to_json(serialize_preview, *alone), to_json(serialize_preview, sp.publicPreview));
}

// The decoded value comes from nlohmann::json, so the messages carry no line or column. A long
// array is reported as "expected fewer elements in array" instead of "trailing characters".
TEST(JsonArgs, Settings) {
  const nlohmann::json base = nlohmann::json::parse(to_json(serialize_settings, default_settings()));
  auto with = [&](const char* key, nlohmann::json v) {
    nlohmann::json j = base;
    j[key] = std::move(v);
    return j;
  };
  nlohmann::json no_theme = base;
  no_theme.erase("theme");
  nlohmann::json as_array = nlohmann::json::array();
  // The array form takes the nine settings in this order.
  for (const char* k : {"aiProvider", "apiEndpoint", "apiKey", "model", "defaultNamingTemplate",
                        "suggestMoveFiles", "scanSubdirectories", "maxAiTextLength", "theme"}) {
    as_array.push_back(base[k]);
  }
  // Only the first five elements are kept, for the too-short case.
  nlohmann::json short_array(as_array.begin(), as_array.begin() + 5);
  nlohmann::json long_array = as_array;
  long_array.push_back("extra");
  struct Case {
    nlohmann::json value;
    std::string error;
  } cases[] = {
      {with("maxAiTextLength", -1), "invalid value: integer `-1`, expected u64"},
      {with("maxAiTextLength", 2400.5), "invalid type: floating point `2400.5`, expected u64"},
      {with("maxAiTextLength", "2400"), R"(invalid type: string "2400", expected u64)"},
      {with("apiKey", nullptr), "invalid type: null, expected a string"},
      {with("suggestMoveFiles", "yes"), R"(invalid type: string "yes", expected a boolean)"},
      {no_theme, "missing field `theme`"},
      {short_array, "invalid length 5, expected struct Settings with 9 elements"},
      {long_array, "invalid length 10, expected fewer elements in array"},
      {nullptr, "invalid type: null, expected struct Settings"},
      {true, "invalid type: boolean `true`, expected struct Settings"},
      {5, "invalid type: integer `5`, expected struct Settings"},
      {1.5, "invalid type: floating point `1.5`, expected struct Settings"},
      {"x", R"(invalid type: string "x", expected struct Settings)"},
  };
  for (const auto& c : cases) {
    auto r = decode_settings_arg(c.value);
    ASSERT_FALSE(r.ok()) << c.value.dump();
    EXPECT_EQ(r.message(), c.error) << c.value.dump();
  }

  // A value other than the default is accepted as it is.
  auto big = decode_settings_arg(with("maxAiTextLength", 99999));
  ASSERT_TRUE(big.ok()) << big.message();
  EXPECT_EQ(big->maxAiTextLength, 99999u);
  // An unknown key, even one holding an object, is ignored, and the rest decodes to the defaults.
  auto extra = decode_settings_arg(with("unknownKey", {{"nested", 1}}));
  ASSERT_TRUE(extra.ok()) << extra.message();
  EXPECT_EQ(to_json(serialize_settings, *extra), to_json(serialize_settings, default_settings()));
  auto arr = decode_settings_arg(as_array);
  ASSERT_TRUE(arr.ok()) << arr.message();
  EXPECT_EQ(to_json(serialize_settings, *arr), to_json(serialize_settings, default_settings()));
}

// Every patch field is optional. Null, an absent key and a key in different case all leave a field
// unset, while an empty string counts as given.
TEST(JsonArgs, AnalysisPatch) {
  auto decode = [](const char* text) { return decode_analysis_patch_arg(nlohmann::json::parse(text)); };
  // Counts how many of the eight optional fields are set.
  auto given = [](const AnalysisPatch& p) {
    int n = 0;
    for (const auto* f : {&p.detectedProject, &p.documentType, &p.title, &p.version, &p.authorOrOwner,
                          &p.detectedDate, &p.suggestedName, &p.suggestedFolder}) {
      n += f->has_value();
    }
    return n;
  };
  for (const char* none : {"{}", R"({"title":null})", R"({"Title":"x","other":[1]})"}) {
    auto r = decode(none);
    ASSERT_TRUE(r.ok()) << none << r.message();
    EXPECT_EQ(given(*r), 0) << none;
  }
  auto empty = decode(R"({"title":""})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->title, "");
  // With a repeated key the decoder is given "second". The text readers, by contrast, refuse
  // duplicates.
  auto last = decode(R"({"title":"first","title":"second"})");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->title, "second");
  // The array form has eight positions; the fourth is version.
  auto version = decode(R"([null,null,null,"v3",null,null,null,null])");
  ASSERT_TRUE(version.ok()) << version.message();
  EXPECT_EQ(given(*version), 1);
  EXPECT_EQ(version->version, "v3");

  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"title":5})", "invalid type: integer `5`, expected a string"},
      {R"([null,null,null,null,null,null,null])", "invalid length 7, expected struct AnalysisPatch with 8 elements"},
      {R"([null,null,null,null,null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
      {R"("x")", R"(invalid type: string "x", expected struct AnalysisPatch)"},
      {R"([null,{},null,null,null,null,null,null])", "invalid type: map, expected a string"},
  };
  for (const auto& c : refused) {
    auto r = decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quorvane
