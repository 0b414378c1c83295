/*
 * Exercises extract_text and collect_xml_text on DOCX and PPTX archives written by the support
 * helpers, and on XML bodies passed straight to collect_xml_text. lie_about_sizes,
 * damage_local_header and rewrite_zip_form each read the whole archive into a string, patch
 * little-endian fields at fixed ZIP record offsets and write it back over the same path. So each
 * of them runs after the archive is written and before extraction. Successes compare the whole
 * text; failures either compare the whole message or check a fixed prefix that some cause must
 * follow.
 */
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>

#include "parsers/extract.h"
#include "support/documents.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::TempDir;
using testing::ZipEntry;
namespace fs = std::filesystem;

// kTooLarge is compared whole, while kBadXml is only a prefix because the parser's cause follows
// it.
constexpr char kTooLarge[] = "文档内部 XML 过大，已停止解析。";
constexpr char kBadXml[] = "文档 XML 无法解析：";

// The prefixes w, wps and mc are bound here, so bodies built from run and text_box parse with
// their namespaces declared.
std::string wrap_body(const std::string& body) {
  return R"(<w:document xmlns:w="w" xmlns:wps="wps" xmlns:mc="mc"><w:body>)" + body + "</w:body></w:document>";
}

std::string run(const std::string& text) {
  return R"(<w:r><w:t xml:space="preserve">)" + text + "</w:t></w:r>";
}

// Puts a whole paragraph inside a drawing inside a run, so the inner text lies within the
// paragraph that holds the box.
std::string text_box(const std::string& inner) {
  return "<w:r><w:drawing><wps:txbx><w:txbxContent><w:p>" + run(inner) +
         "</w:p></w:txbxContent></wps:txbx></w:drawing></w:r>";
}

// ASSERT in a helper returns only from the helper, so a failed result skips the comparison but the
// calling test runs on; label names the case in both messages.
void expect_text(const Result<std::string>& result, const std::string& expected, const std::string& label = "") {
  ASSERT_TRUE(result.ok()) << label << ": " << result.message();
  EXPECT_EQ(*result, expected) << label;
}

void expect_message_prefix(const Result<std::string>& result, const std::string& prefix) {
  // The streamed text is built only when the assertion fails, that is when the result is ok, so
  // value() is never taken from a failure.
  ASSERT_FALSE(result.ok()) << "got text: " << result.value().substr(0, 200);
  // rfind(prefix, 0) can match only at position 0, so comparing it with 0 is a starts-with test.
  EXPECT_EQ(result.message().rfind(prefix, 0), 0u) << result.message();
  EXPECT_GT(result.message().size(), prefix.size()) << "no cause after the colon";
}

// Makes `name` a zip bomb that lies: the headers record `size` uncompressed bytes, and only the
// first half of its compressed data. Inflating past that half fails, so a reader that does not
// stop early reports a read failure instead of the size refusal.
void lie_about_sizes(const fs::path& path, const std::string& name, std::uint32_t size) {
  std::string zip = testing::read_file(path);
  // Reads four bytes little-endian, last byte first: bytes 10 27 00 00 give 0x2710, which is
  // 10000.
  auto get32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(zip[at + i]);
    return v;
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  int patched = 0;
  // The bound keeps both compares in range: a central record's name starts at i + 46, a local
  // header's at i + 30.
  for (std::size_t i = 0; i + 46 + name.size() <= zip.size(); ++i) {
    // In a local header the compressed size sits at 18 and the uncompressed size at 22; in a
    // central record they sit at 20 and 24.
    if (zip.compare(i, 4, "PK\x03\x04") == 0 && zip.compare(i + 30, name.size(), name) == 0) {
      put32(i + 18, get32(i + 18) / 2);
      put32(i + 22, size);
      ++patched;
    } else if (zip.compare(i, 4, "PK\x01\x02") == 0 && zip.compare(i + 46, name.size(), name) == 0) {
      put32(i + 20, get32(i + 20) / 2);
      put32(i + 24, size);
      ++patched;
    }
  }
  // One local header and one central record must match; a count other than two stops the helper
  // before the file is rewritten.
  ASSERT_EQ(patched, 2);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << zip;
}

TEST(ExtractText, ExtensionDecidesAloneAndUnknownOnesNeverTouchTheFile) {
  TempDir dir;
  // The file ends in .bin, so only the ext argument can choose the parser.
  const fs::path docx = dir.path() / "a.bin";
  testing::write_docx(docx, {"Body"});
  for (const char* ext : {"docx", "Docx", "DOCX"}) expect_text(extract_text(docx.string(), ext), "Body", ext);
  // The content is a ZIP, but the extension says PDF.
  expect_message_prefix(extract_text(docx.string(), "PDF"), "PDF 文件损坏或无法读取：");

  // Unknown extensions are tried on a path that does not exist: any reply but the unsupported
  // message would show the path was touched before the extension was checked.
  const std::string missing = (dir.path() / "missing").string();
  for (const char* ext : {"doc", "xlsx", ".pdf", "", "txt "}) {
    auto result = extract_text(missing, ext);
    ASSERT_FALSE(result.ok()) << ext;
    EXPECT_EQ(result.message(), "暂不支持此文件类型的文本提取。") << ext;
  }
}

TEST(ExtractText, OpenFailuresNameTheFormat) {
  TempDir dir;
  const std::string fifo = (dir.path() / "pipe").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir.path() / "missing").string();
  const std::string folder = dir.path().string();
  // Each case pairs an open failure with its exact message; a folder given as PDF gets the
  // corrupt-file prefix rather than the read-failure one, and the FIFO cases expect fixed text
  // where the others take strerror.
  const struct {
    std::string path;
    const char* ext;
    std::string message;
  } cases[] = {
      {missing, "txt", std::string("无法打开文本文件：") + strerror(ENOENT)},
      {missing, "docx", std::string("无法打开 DOCX：") + strerror(ENOENT)},
      {missing, "pptx", std::string("无法打开 PPTX：") + strerror(ENOENT)},
      {missing, "pdf", std::string("无法读取 PDF：") + strerror(ENOENT)},
      {folder, "txt", std::string("无法打开文本文件：") + strerror(EISDIR)},
      {folder, "docx", std::string("无法打开 DOCX：") + strerror(EISDIR)},
      {folder, "pdf", std::string("PDF 文件损坏或无法读取：") + strerror(EISDIR)},
      // A FIFO would block a reader forever.
      {fifo, "txt", "无法打开文本文件：Not a regular file"},
      {fifo, "pptx", "无法打开 PPTX：Not a regular file"},
      {fifo, "pdf", "PDF 文件损坏或无法读取：Not a regular file"},
  };
  for (const auto& c : cases) {
    auto result = extract_text(c.path, c.ext);
    ASSERT_FALSE(result.ok()) << c.path << " " << c.ext;
    EXPECT_EQ(result.message(), c.message);
  }
  const fs::path junk = dir.write("junk.docx", "this is not a zip archive");
  expect_message_prefix(extract_text(junk.string(), "docx"), "DOCX 文件损坏或格式无效：");
  expect_message_prefix(extract_text(junk.string(), "pptx"), "PPTX 文件损坏或格式无效：");
}

TEST(CollectXmlText, ParagraphAndRunRules) {
  // Each body goes through wrap_body and is read with no character limit, so every expected text
  // is whole; kept paragraphs are joined by one newline with none at the end.
  const struct {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"runs join, a single-space run kept, blank paragraphs dropped",
       "<w:p>" + run("Hello") + run(" ") + run("world") + "</w:p><w:p/><w:p>" + run("   ") + "</w:p><w:p>" +
           run("Second") + "<w:r><w:tab/><w:br/></w:r></w:p>",
       "Hello world\nSecond"},
      {"surrounding spaces of a kept paragraph stay", "<w:p>" + run(" padded ") + "</w:p>", " padded "},
      {"ideographic space alone is blank", "<w:p>" + run("\xE3\x80\x80") + "</w:p><w:p>" + run("x") + "</w:p>", "x"},
      {"only t elements give text", "<w:p><w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText></w:r>" +
                                        run("kept") + "</w:p>",
       "kept"},
      {"text outside paragraphs ignored", "<w:t>loose</w:t><w:p>" + run("in") + "</w:p>", "in"},
      {"any namespace, or none", "<a:p xmlns:a=\"a\"><a:t>drawing</a:t></a:p><p><t>plain</t></p>", "drawing\nplain"},
      {"character data and CDATA run together, entities resolved",
       "<w:p><w:t>a&amp;<![CDATA[<b>]]>&#x4E2D;</w:t></w:p>", "a&<b>中"},
      {"only the leading text of a t", "<w:p><w:t>x<!--note-->y</w:t><w:t>p<?pi?>q</w:t><w:t><w:x/>z</w:t></w:p>", "xp"},
      {"text box: part of the outer paragraph and a paragraph of its own",
       "<w:p>" + run("Outer") + text_box("Inner") + "</w:p>", "OuterInner\nInner"},
      {"text box stored twice counts twice",
       "<w:p>" + run("Outer") + "<mc:AlternateContent><mc:Choice>" + text_box("Inner") + "</mc:Choice><mc:Fallback>" +
           text_box("Inner") + "</mc:Fallback></mc:AlternateContent></w:p>",
       "OuterInnerInner\nInner\nInner"},
      {"no text at all", "<w:p/><w:p><w:r/></w:p>", ""},
  };
  for (const auto& c : cases) {
    expect_text(collect_xml_text(wrap_body(c.body), std::numeric_limits<std::size_t>::max()), c.text, c.name);
  }
}

TEST(CollectXmlText, RefusesDoctypeAndMalformedXml) {
  // pugixml would skip a DOCTYPE silently; it is parsed only to be refused, so no entity expands.
  const std::string bomb =
      R"(<!DOCTYPE w [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>)"
      R"(<w:document xmlns:w="w"><w:p><w:t>&b;</w:t></w:p></w:document>)";
  // A DOCTYPE with entities, a bare one, an unclosed element, empty input and a reference to a
  // surrogate code point must all fail with the XML prefix, using collect_xml_text's default
  // limit.
  for (const std::string& xml : {bomb, std::string("<!DOCTYPE html><p><t>x</t></p>"),
                                 std::string("<w:p><w:t>unclosed</w:p>"), std::string(""),
                                 std::string("<w:p><w:t>&#xD800;</w:t></w:p>")}) {
    expect_message_prefix(collect_xml_text(xml), kBadXml);
  }
}

TEST(CollectXmlText, RefusesCharactersXmlDoesNotAllow) {
  // References to code points XML forbids, in decimal and in hex, one too large for 32 bits, and
  // raw control bytes and raw forbidden sequences written straight into the text.
  for (const std::string& body : {std::string("&#0;"), std::string("&#1;"), std::string("&#x0;"),
                                  std::string("&#xFFFE;"), std::string("&#xffff;"), std::string("&#65534;"),
                                  std::string("&#x110000;"), std::string("&#99999999999;"), std::string("a\x01b"),
                                  std::string("a\x1F"), std::string("\xEF\xBF\xBE"), std::string("\xEF\xBF\xBF")}) {
    // Text on both sides keeps the bad character in the middle of a run, not at its edge.
    expect_message_prefix(collect_xml_text(wrap_body("<w:p>" + run("before" + body + "after") + "</w:p>")), kBadXml);
  }
  // In an attribute, too; a raw one even inside CDATA or a comment.
  expect_message_prefix(collect_xml_text(wrap_body("<w:p a=\"&#2;\">" + run("x") + "</w:p>")), kBadXml);
  expect_message_prefix(collect_xml_text(wrap_body("<w:p><w:t><![CDATA[\x02]]></w:t></w:p>")), kBadXml);
  expect_message_prefix(collect_xml_text(wrap_body("<!--\x03--><w:p/>")), kBadXml);
  // Markup-like text inside an attribute value opens no section that would hide a reference.
  for (const std::string& body : {"<w:p a=\"<!--\">" + run("x&#0;y") + "<!-- --></w:p>",
                                  "<w:p a='<?'>" + run("x&#1;y") + "<?pi?></w:p>",
                                  "<w:p a=\"<![CDATA[\">" + run("x&#xFFFE;y") + "<w:q b=\"]]>\"/></w:p>"}) {
    expect_message_prefix(collect_xml_text(wrap_body(body)), kBadXml);
  }

  // Allowed neighbours, and "&#0;" as mere text where no reference is read.
  expect_text(collect_xml_text(wrap_body("<w:p>" + run("&#9;&#xD7FF;&#xE000;&#xFFFD;&#x10FFFF;\t") + "</w:p>")),
              "\t\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF\t");
  // Only the CDATA text reaches the output, as four literal characters; the comment and the
  // processing instruction add none.
  expect_text(collect_xml_text(wrap_body("<!-- &#0; --><w:p><w:t><![CDATA[&#0;]]></w:t></w:p><?pi &#1;?>")), "&#0;");
  // A comment's opener does not close it: "<!-->" begins a comment that runs to the next "-->".
  expect_text(collect_xml_text(wrap_body("<!-->&#0;--><w:p>" + run("x") + "</w:p>")), "x");
}

TEST(CollectXmlText, DeepNestingStaysLinear) {
  // 200,000 paragraphs each nested in the one before: the rule's text is quadratic in size, and
  // a recursive walk would overflow the stack.
  constexpr int kDepth = 200000;
  std::string xml;
  // kDepth * 34 reserves 28 bytes per opening group and 6 per closing tag, so the string never
  // grows past its first buffer.
  xml.reserve(kDepth * 34);
  // Each group opens a paragraph, gives it one x and leaves it open, so every later paragraph is
  // nested in it.
  for (int i = 0; i < kDepth; ++i) xml += "<w:p><w:r><w:t>x</w:t></w:r>";
  for (int i = 0; i < kDepth; ++i) xml += "</w:p>";
  // Staying under the part limit means the character cut, not a size refusal, decides the result.
  ASSERT_LE(xml.size(), kMaxXmlPartBytes);
  // The outermost paragraph's text already holds every nested x, so the cut falls inside it and no
  // newline appears.
  expect_text(collect_xml_text(xml), std::string(kMaxExtractedChars, 'x'));

  // With a cut that falls after the first paragraphs, the order of the rule shows.
  const std::string small = "<p><t>a</t><p><t>b</t></p><t>c</t></p>";
  // With a limit of 5: the outer paragraph gives a, b from the nested one, then c, so abc, then
  // the newline and the nested paragraph's b, five characters in all.
  expect_text(collect_xml_text(small, 5), "abc\nb");
  // With 4, the cut keeps the newline after abc and nothing of the nested paragraph's own line.
  expect_text(collect_xml_text(small, 4), "abc\n");
}

TEST(ExtractDocx, ReadsTheBodyOnly) {
  TempDir dir;
  const fs::path path = dir.path() / "a.docx";
  testing::write_zip(path, {{"word/document.xml", testing::docx_document_xml({"Body", "", "Two"})},
                            {"word/header1.xml", testing::docx_document_xml({"Header"})},
                            {"word/footnotes.xml", testing::docx_document_xml({"Note"})}});
  // The header and footnotes parts are never read, and the empty middle paragraph leaves no blank
  // line.
  expect_text(extract_text(path.string(), "docx"), "Body\nTwo");

  testing::write_docx(path, {std::string(25000, 'z')});
  // A paragraph longer than the cut is shortened to 20,000 characters, still as a success.
  expect_text(extract_text(path.string(), "docx"), std::string(20000, 'z'));
}

TEST(ExtractDocx, MissingAndOversizedParts) {
  TempDir dir;
  const fs::path path = dir.path() / "a.docx";

  // Entry names match case-sensitively, so word/Document.xml does not stand in for the body.
  testing::write_zip(path, {{"word/Document.xml", testing::docx_document_xml({"case differs"})}});
  auto missing = extract_text(path.string(), "docx");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "文档缺少必要部分：word/document.xml");

  // Exactly at the limit is read.
  std::string at_limit = testing::docx_document_xml({"edge"});
  // Spaces are inserted before the closing tag, the padding being exactly what the document lacks
  // to reach kMaxXmlPartBytes.
  at_limit.insert(at_limit.size() - std::string("</w:document>").size(),
                  std::string(kMaxXmlPartBytes - at_limit.size(), ' '));
  ASSERT_EQ(at_limit.size(), kMaxXmlPartBytes);
  testing::write_docx_xml(path, at_limit);
  expect_text(extract_text(path.string(), "docx"), "edge");

  // One byte more, as recorded by the archive.
  testing::write_docx_xml(path, at_limit + " ");
  auto recorded = extract_text(path.string(), "docx");
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.message(), kTooLarge);

  // A zip bomb: 64 MiB of text, compressed, that records 100 bytes. Reading stops just past the
  // limit, long before the damaged second half of its data.
  std::string bomb = "<w:document xmlns:w=\"w\"><w:p><w:t>";
  // 64u << 20 is 67,108,864 bytes of A, far beyond the part limit.
  bomb.append(64u << 20, 'A');
  testing::write_docx_xml(path, bomb);
  // The 64 MiB copy is released before extraction, since only the written file is needed from
  // here.
  bomb.clear();
  bomb.shrink_to_fit();
  // Recording only 100 bytes means a check of the recorded size passes, so the refusal must come
  // from counting inflated bytes.
  lie_about_sizes(path, "word/document.xml", 100);
  auto inflated = extract_text(path.string(), "docx");
  ASSERT_FALSE(inflated.ok());
  EXPECT_EQ(inflated.message(), kTooLarge);
}

TEST(ExtractDocx, BadPartContent) {
  TempDir dir;
  const fs::path path = dir.path() / "a.docx";
  // A lone non-ASCII byte makes the part invalid UTF-8, reported as a read failure rather than as
  // bad XML.
  testing::write_docx_xml(path, "<w:p><w:t>caf\xE9</w:t></w:p>");
  expect_message_prefix(extract_text(path.string(), "docx"), "文档 XML 读取失败：");

  testing::write_docx_xml(path, "<!DOCTYPE d><w:p><w:t>x</w:t></w:p>");
  expect_message_prefix(extract_text(path.string(), "docx"), kBadXml);
}

// Rewrites the local header of entry `name`: `at` is the offset inside the 30-byte header.
void damage_local_header(const fs::path& path, const std::string& name, std::size_t at, std::string_view bytes) {
  std::string zip = testing::read_file(path);
  std::size_t found = std::string::npos;
  // Walks every local header signature and takes the first whose name at offset 30 matches.
  for (std::size_t i = zip.find("PK\x03\x04"); i != std::string::npos; i = zip.find("PK\x03\x04", i + 1)) {
    if (zip.compare(i + 30, name.size(), name) == 0) {
      found = i;
      break;
    }
  }
  ASSERT_NE(found, std::string::npos) << name;
  // replace swaps exactly bytes.size() bytes, so every later offset in the archive stays where it
  // was.
  zip.replace(found + at, bytes.size(), bytes);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << zip;
}

// How an archive states where its entries are: as written, or with 64-bit values instead of
// full 32-bit fields.
enum class ZipForm { kPlain, kEntry64Size, kEntry64Offset, kEnd64, kTrailingBytes };

// Rewrites the archive at `path` into `form`: every central record's compressed size or offset
// moved into a 64-bit extra field, the end record's values moved into a 64-bit end record, or
// bytes after the end record.
void rewrite_zip_form(const fs::path& path, ZipForm form) {
  if (form == ZipForm::kPlain) return;
  const std::string zip = testing::read_file(path);
  if (form == ZipForm::kTrailingBytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << zip << "trailing bytes";
    return;
  }
  auto get = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(zip[at + i]);
    return v;
  };
  auto put = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // rfind takes the last end-record signature, the one ending the archive.
  const std::size_t end = zip.rfind("PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  // The total entry count sits at offset 10 of the end record and the directory's offset at 16.
  const std::uint64_t count = get(end + 10, 2);
  const std::size_t directory_at = get(end + 16, 4);
  // Everything before the directory, headers and data, is copied unchanged; only the directory and
  // end record are rebuilt.
  std::string out = zip.substr(0, directory_at);
  std::size_t at = directory_at;
  for (std::uint64_t i = 0; i < count; ++i) {
    // A central record's name, extra and comment lengths sit at 28, 30 and 32, after which its 46
    // fixed bytes are followed by those three parts.
    const std::size_t name = get(at + 28, 2), extra = get(at + 30, 2), comment = get(at + 32, 2);
    std::string record = zip.substr(at, 46 + name + extra + comment);
    if (form != ZipForm::kEnd64) {
      // Offset 20 holds the compressed size and 42 the local header offset.
      const std::size_t field = form == ZipForm::kEntry64Size ? 20 : 42;
      std::string extra64;
      // The new extra field is tag 1 with 8 bytes of data, holding the moved 32-bit value widened
      // to 64 bits.
      put(extra64, 1, 2);
      put(extra64, 8, 2);
      put(extra64, get(at + field, 4), 8);
      // All ones in the old field tell a reader to take the value from the 64-bit extra field.
      record.replace(field, 4, "\xFF\xFF\xFF\xFF");
      // The extra length grows by 12, the 4-byte tag and size plus the 8-byte value, written low
      // byte first.
      record.replace(30, 2, std::string{static_cast<char>(extra + 12), static_cast<char>((extra + 12) >> 8)});
      record.insert(46 + name + extra, extra64);
    }
    out += record;
    at += 46 + name + extra + comment;
  }
  const std::size_t directory_size = out.size() - directory_at;
  if (form == ZipForm::kEnd64) {
    // record_at is where the 64-bit end record starts, which the locator written after it points
    // back to.
    const std::size_t record_at = out.size();
    // The 44 below is 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8, the byte count of the fields after the size
    // field.
    put(out, 0x06064b50, 4);
    put(out, 44, 8);  // the size of the rest of the record
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, count, 8);
    put(out, count, 8);
    put(out, directory_size, 8);
    put(out, directory_at, 8);
    put(out, 0x07064b50, 4);
    put(out, 0, 4);
    put(out, record_at, 8);
    put(out, 1, 4);
  }
  const bool end64 = form == ZipForm::kEnd64;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  // With a 64-bit end record, the counts, size and offset here are all ones, sending the reader to
  // it.
  put(out, end64 ? 0xFFFF : count, 2);
  put(out, end64 ? 0xFFFF : count, 2);
  put(out, end64 ? 0xFFFFFFFF : directory_size, 4);
  put(out, end64 ? 0xFFFFFFFF : directory_at, 4);
  // The comment length is written as 0, so the rebuilt end record carries no comment.
  put(out, 0, 2);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

TEST(ExtractOffice, ADamagedLocalHeaderIsAnEntryThatCannotBeOpened) {
  const struct {
    const char* what;
    std::size_t at;
    std::string bytes;
  } damages[] = {
      {"wrong signature", 0, "PK\x07\x08"},
      {"impossible name length", 26, "\xFF\xFF"},
      {"name length too short", 26, std::string("\x05\x00", 2)},
      {"another name", 30, "x"},
  };
  // The same check whatever form gives the entry's place: a 64-bit value must not pass it by.
  const struct {
    const char* what;
    ZipForm form;
  } forms[] = {{"plain", ZipForm::kPlain},
               {"64-bit compressed size", ZipForm::kEntry64Size},
               {"64-bit header offset", ZipForm::kEntry64Offset},
               {"64-bit end record", ZipForm::kEnd64},
               {"bytes after the end record", ZipForm::kTrailingBytes}};
  TempDir dir;
  const fs::path docx = dir.path() / "a.docx";
  const fs::path pptx = dir.path() / "a.pptx";
  for (const auto& f : forms) {
    SCOPED_TRACE(f.what);
    // Each form is first applied to an undamaged PPTX, which must still read, so a failure below
    // comes from the damage and not from the rewrite.
    testing::write_pptx(pptx, {"sound"});
    rewrite_zip_form(pptx, f.form);
    expect_text(extract_text(pptx.string(), "pptx"), "sound");
    for (const auto& d : damages) {
      SCOPED_TRACE(d.what);
      testing::write_zip(docx, {{"word/document.xml", testing::docx_document_xml({"Body"})},
                                {"word/styles.xml", "<w:styles/>"}});
      // The damage is done before the rewrite, which moves only central-directory fields, so the
      // damaged local header survives it.
      damage_local_header(docx, "word/document.xml", d.at, d.bytes);
      rewrite_zip_form(docx, f.form);
      auto body = extract_text(docx.string(), "docx");
      ASSERT_FALSE(body.ok());
      // An entry whose local header fails the check is reported as the missing body part.
      EXPECT_EQ(body.message(), "文档缺少必要部分：word/document.xml");

      // An entry the extraction never opens does not matter to a DOCX, but listing a PPTX opens all.
      testing::write_zip(docx, {{"word/document.xml", testing::docx_document_xml({"Body"})},
                                {"word/styles.xml", "<w:styles/>"}});
      damage_local_header(docx, "word/styles.xml", d.at, d.bytes);
      rewrite_zip_form(docx, f.form);
      expect_text(extract_text(docx.string(), "docx"), "Body");

      testing::write_zip(pptx, {{"ppt/slides/slide1.xml", testing::pptx_slide_xml("one")},
                                {"docProps/app.xml", "<Properties/>"}});
      // The damaged entry is not a slide, yet the PPTX fails with the directory message.
      damage_local_header(pptx, "docProps/app.xml", d.at, d.bytes);
      rewrite_zip_form(pptx, f.form);
      expect_message_prefix(extract_text(pptx.string(), "pptx"), "PPTX 目录损坏：");
    }
  }
}

TEST(ExtractOffice, ACancelFlagStopsBetweenSlidesOnly) {
  TempDir dir;
  const fs::path pptx = dir.path() / "a.pptx";
  const fs::path docx = dir.path() / "a.docx";
  testing::write_pptx(pptx, {"one", "two"});
  testing::write_docx(docx, {"body"});
  std::atomic<bool> cancel{false};
  expect_text(extract_text(pptx.string(), "pptx", &cancel), "one\ntwo");
  cancel = true;
  // The flag is set before the call starts, so no slide text comes back, only the cancel message.
  auto stopped = extract_text(pptx.string(), "pptx", &cancel);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.message(), kExtractionCancelled);
  expect_text(extract_text(docx.string(), "docx", &cancel), "body");  // one part: nothing to stop between
}

TEST(SlideOrderKey, NumbersAndFallback) {
  // kNone is the key for a name without a usable number; 18446744073709551615 itself is left out
  // of the cases because it would equal kNone.
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  // A leading zero and a plus sign are accepted; a value just above the 64-bit maximum, a letter,
  // an empty number, a lone plus, a minus and a space each give kNone.
  const struct {
    const char* name;
    std::uint64_t key;
  } cases[] = {
      {"ppt/slides/slide12.xml", 12},
      {"ppt/slides/slide007.xml", 7},
      {"ppt/slides/slide+5.xml", 5},
      {"ppt/slides/slideppt/slides/slide3.xml.xml", 3},
      {"ppt/slides/slide18446744073709551614.xml", 18446744073709551614u},
      {"ppt/slides/slide18446744073709551616.xml", kNone},
      {"ppt/slides/slideA.xml", kNone},
      {"ppt/slides/slide.xml", kNone},
      {"ppt/slides/slide+.xml", kNone},
      {"ppt/slides/slide-5.xml", kNone},
      {"ppt/slides/slide 5.xml", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(slide_order_key(c.name), c.key) << c.name;
  // Keys compare as numbers, so slide2 sorts before slide10 although it comes later as text.
  EXPECT_TRUE(compare_slide_names("ppt/slides/slide2.xml", "ppt/slides/slide10.xml"));
  // Two keyless names do not compare less by letter; in the deck below slideB, stored first, is
  // also read before slideA.
  EXPECT_FALSE(compare_slide_names("ppt/slides/slideA.xml", "ppt/slides/slideB.xml"));
}

TEST(ExtractPptx, SlideOrderAndWhatCountsAsASlide) {
  TempDir dir;
  const fs::path path = dir.path() / "deck.pptx";
  using testing::pptx_slide_xml;
  testing::write_zip(path, {
                               {"ppt/slides/slideB.xml", pptx_slide_xml("B")},
                               {"ppt/slides/slide10.xml", pptx_slide_xml("ten")},
                               {"ppt/slides/slide2.xml", pptx_slide_xml("two\nsecond line")},
                               {"ppt/slides/slideA.xml", pptx_slide_xml("A")},
                               {"ppt/slides/slide1.xml", pptx_slide_xml("one")},
                               {"ppt/slides/Slide3.xml", pptx_slide_xml("case differs")},
                               {"ppt/slides/_rels/slide1.xml.rels", pptx_slide_xml("rels")},
                               {"ppt/slideLayouts/slideLayout1.xml", pptx_slide_xml("layout")},
                           });
  // Numbered slides come in key order and then the keyless ones in stored order; Slide3, the rels
  // file and the layout are not taken as slides.
  expect_text(extract_text(path.string(), "pptx"), "one\ntwo\nsecond line\nten\nB\nA");

  testing::write_pptx(path, {"first", "", "third"});
  expect_text(extract_text(path.string(), "PPTX"), "first\nthird");

  testing::write_pptx(path, {"", ""});
  // Slides with no text give an empty success, unlike an archive with no slides at all.
  expect_text(extract_text(path.string(), "pptx"), "");
}

TEST(ExtractPptx, ReadsAtMostOneHundredSlides) {
  TempDir dir;
  const fs::path path = dir.path() / "deck.pptx";
  std::vector<ZipEntry> entries;
  std::string expected;
  // Entries are stored from 120 down to 1, so the hundred kept are chosen by key, not by stored
  // position.
  for (int i = 120; i >= 1; --i) {
    const std::string n = std::to_string(i);
    // Slides past the hundredth are never read, so a broken one there does no harm.
    entries.push_back({"ppt/slides/slide" + n + ".xml", i == 110 ? "<p:sld>" : testing::pptx_slide_xml("S" + n)});
  }
  for (int i = 1; i <= 100; ++i) expected += (i > 1 ? "\n" : "") + ("S" + std::to_string(i));
  testing::write_zip(path, entries);
  expect_text(extract_text(path.string(), "pptx"), expected);
}

TEST(ExtractPptx, Failures) {
  TempDir dir;
  const fs::path path = dir.path() / "deck.pptx";

  testing::write_pptx(path, {});
  auto none = extract_text(path.string(), "pptx");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(), "PPTX 中未找到幻灯片。");

  testing::write_zip(path, {{"ppt/slides/slide1.xml", testing::pptx_slide_xml("fine")},
                            {"ppt/slides/slide2.xml", "<p:sld><a:p><a:t>broken</a:p>"},
                            {"ppt/slides/slide3.xml", testing::pptx_slide_xml("fine")}});
  // One unparsable slide fails the whole extraction; the fine slides around it give no partial
  // text.
  expect_message_prefix(extract_text(path.string(), "pptx"), kBadXml);

  // Listing opens every entry: one that needs a password breaks the directory.
  testing::write_zip(path, {{"ppt/slides/slide1.xml", testing::pptx_slide_xml("fine")},
                            {"docProps/secret.xml", "<x/>", true, "password"}});
  expect_message_prefix(extract_text(path.string(), "pptx"), "PPTX 目录损坏：");
}

}  // namespace
}  // namespace quorvane
