/*
 * Pulls plain text out of txt, pdf, docx and pptx files for extract_text, which picks the reader
 * by the lower-cased extension and passes each successful result through code_point_prefix with
 * kMaxExtractedChars. Text files are read up to kMaxTextFileBytes and decoded by byte order mark,
 * then as UTF-8, else as GBK. The two Office formats share one path: open_archive opens the file
 * with libzip and reads the central directory again on the raw descriptor, open_entry checks an
 * entry's local header against it, and read_zip_part inflates a named part within kMaxXmlPartBytes
 * before collect_xml_text takes its text. PDF goes whole to extract_pdf_text.
 */
#include "parsers/extract.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "parsers/decode.h"
#include "parsers/file_io.h"
#include "parsers/gbk.h"
#include "parsers/pdf_text.h"
#include "parsers/zip_directory.h"
#include "records/text.h"

namespace quorvane {

namespace {

// slide_order_key strips these two ends from a part name to reach the slide number.
constexpr std::string_view kSlidePrefix = "ppt/slides/slide";
constexpr std::string_view kXmlSuffix = ".xml";
constexpr char kTooLarge[] = "文档内部 XML 过大，已停止解析。";

// Compares as unsigned bytes, so a signed char still matches marks at 0x80 and above.
bool starts_with_bytes(std::string_view s, std::initializer_list<unsigned char> mark) {
  if (s.size() < mark.size()) return false;
  std::size_t i = 0;
  for (unsigned char b : mark) {
    if (static_cast<unsigned char>(s[i++]) != b) return false;
  }
  return true;
}

// The same three marks decode_text_with_bom checks, so a file carrying any of them skips the tail
// trimming and goes straight to that decoder.
bool has_byte_order_mark(std::string_view bytes) {
  return starts_with_bytes(bytes, {0xEF, 0xBB, 0xBF}) || starts_with_bytes(bytes, {0xFF, 0xFE}) ||
         starts_with_bytes(bytes, {0xFE, 0xFF});
}

Result<std::string> extract_plain_text(const std::string& path) {
  std::string bytes;
  bool cut_short = false;
  {
    auto file = parsers::open_regular_file(path);
    if (!file) return error("无法打开文本文件：" + file.message());
    const auto size = static_cast<std::uint64_t>(file->info.st_size);
    auto read = parsers::read_at_most(file->fd.get(), kMaxTextFileBytes,
                                      static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxTextFileBytes)));
    if (!read) return error("读取文本文件失败：" + read.message());
    bytes = std::move(read).value();
    // Cut short only when the limit was filled and the file is larger; a file of exactly
    // kMaxTextFileBytes counts as whole.
    cut_short = bytes.size() == kMaxTextFileBytes && size > kMaxTextFileBytes;
  }  // closed before decoding
  // A UTF-8 file cut at the read limit may end inside a character; that alone must not turn
  // the whole text into GBK.
  if (cut_short && !has_byte_order_mark(bytes) && !is_valid_utf8(bytes)) {
    // A read ending in E4 BD gives a tail of 2; when the rest is valid UTF-8 those two bytes are
    // dropped and the text is returned without further decoding.
    const std::size_t tail = parsers::unfinished_utf8_tail(bytes);
    if (tail != 0 && is_valid_utf8(std::string_view(bytes).substr(0, bytes.size() - tail))) {
      bytes.resize(bytes.size() - tail);
      return bytes;
    }
  }
  return decode_text_with_bom(bytes);
}

// Opens a regular file as a read-only archive; `open_failed` and `not_zip` are the format's
// message heads.
Result<ZipArchive> open_archive(const std::string& path, const char* open_failed, const char* not_zip) {
  auto file = parsers::open_regular_file(path);
  if (!file) return error(open_failed + file.message());
  const auto size = static_cast<std::uint64_t>(file->info.st_size);
  FILE* stream = fdopen(file->fd.get(), "rb");
  if (stream == nullptr) return error(open_failed + parsers::errno_text(errno));
  // Released so that only the stream closes the descriptor; the number is still kept in ZipArchive
  // for the central directory and local header reads.
  const int fd = file->fd.release();  // now owned by `stream`

  zip_error_t err;
  zip_error_init(&err);
  // Offset 0 and length -1 give libzip the whole file.
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &err);
  if (source == nullptr) {
    fclose(stream);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return error(not_zip + text);
  }
  // On success the archive takes over the source, and through it the stream and descriptor.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &err);
  if (archive == nullptr) {
    zip_source_free(source);  // closes `stream`
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return error(not_zip + text);
  }
  zip_error_fini(&err);
  // A directory read differently from the ZIP reader's could not be matched entry by entry.
  return ZipArchive{std::unique_ptr<zip_t, ZipArchive::Discard>(archive), fd, size,
                    parsers::read_central_directory(
                        fd, size, static_cast<std::uint64_t>(zip_get_num_entries(archive, 0)))};
}

// Opens entry `index`; null when the ZIP reader cannot, or when its local header disagrees with the
// central directory, with the failure's text in `why`.
zip_file_t* open_entry(const ZipArchive& archive, zip_uint64_t index, std::string& why) {
  // When the directory could not be read, or holds no entry at this index, the ZIP reader alone
  // decides.
  if (archive.directory && index < archive.directory->size()) {
    if (std::optional<std::string> bad = parsers::check_local_header(archive.fd, archive.size, (*archive.directory)[index])) {
      why = *bad;
      return nullptr;
    }
  }
  zip_file_t* entry = zip_fopen_index(archive.zip.get(), index, 0);
  if (entry == nullptr) why = zip_strerror(archive.zip.get());
  return entry;
}

Result<std::string> extract_docx(const std::string& path) {
  ASSIGN_OR_RETURN(ZipArchive archive, open_archive(path, "无法打开 DOCX：", "DOCX 文件损坏或格式无效："));
  ASSIGN_OR_RETURN(std::string xml, read_zip_part(archive, "word/document.xml"));
  return collect_xml_text(std::move(xml));
}

bool is_slide_part(std::string_view name) {
  return name.starts_with(kSlidePrefix) && name.ends_with(kXmlSuffix);
}

Result<std::string> extract_pptx(const std::string& path, const std::atomic<bool>* cancel) {
  ASSIGN_OR_RETURN(ZipArchive archive, open_archive(path, "无法打开 PPTX：", "PPTX 文件损坏或格式无效："));
  zip_t* za = archive.zip.get();
  const zip_int64_t count = zip_get_num_entries(za, 0);
  std::vector<std::string> slides;
  // Every entry is opened once, slide or not, so any entry whose local header disagrees with the
  // central directory fails the whole file before any text is read.
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    std::string why;
    zip_file_t* entry = open_entry(archive, index, why);
    if (entry == nullptr) return error("PPTX 目录损坏：" + why);
    zip_fclose(entry);
    const char* name = zip_get_name(za, index, 0);
    if (name == nullptr) return error(std::string("PPTX 目录损坏：") + zip_strerror(za));
    if (is_slide_part(name)) slides.emplace_back(name);
  }
  if (slides.empty()) return error("PPTX 中未找到幻灯片。");

  // Names with no numeric key all share the largest key, so the stable sort keeps them in archive
  // order after the numbered slides; slide2 comes before slide10.
  std::stable_sort(slides.begin(), slides.end(),
                   [](const std::string& a, const std::string& b) { return compare_slide_names(a, b); });
  // The cap applies after sorting, so the lowest-numbered slides are the ones kept.
  if (slides.size() > kMaxSlides) slides.resize(kMaxSlides);

  std::string text;
  bool first = true;
  for (const std::string& name : slides) {
    if (cancel != nullptr && cancel->load()) return error(kExtractionCancelled);
    ASSIGN_OR_RETURN(std::string xml, read_zip_part(archive, name));
    ASSIGN_OR_RETURN(std::string slide_text, collect_xml_text(std::move(xml)));
    // Slides without text add no blank line; the others are joined by one newline.
    if (slide_text.empty()) continue;
    if (!first) text.push_back('\n');
    first = false;
    text += slide_text;
  }
  return text;
}

}  // namespace

// Each mark is removed before its decoder runs. Without a mark, valid UTF-8 is kept as it is and
// anything else is read as GBK.
std::string decode_text_with_bom(std::string_view bytes) {
  if (starts_with_bytes(bytes, {0xEF, 0xBB, 0xBF})) return parsers::decode_utf8_lossy(bytes.substr(3));
  if (starts_with_bytes(bytes, {0xFF, 0xFE})) return parsers::decode_utf16_lossy(bytes.substr(2), false);
  if (starts_with_bytes(bytes, {0xFE, 0xFF})) return parsers::decode_utf16_lossy(bytes.substr(2), true);
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return parsers::decode_gbk(bytes);
}

Result<std::string> read_zip_part(const ZipArchive& archive, const std::string& name) {
  // A part that is absent and one that cannot be opened give the same message.
  const zip_int64_t located = zip_name_locate(archive.zip.get(), name.c_str(), 0);
  if (located < 0) return error("文档缺少必要部分：" + name);
  const auto index = static_cast<zip_uint64_t>(located);
  std::string why;
  zip_file_t* entry = open_entry(archive, index, why);
  if (entry == nullptr) return error("文档缺少必要部分：" + name);
  // Closes the entry on every return below.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(entry, zip_fclose);

  zip_stat_t info;
  zip_stat_init(&info);
  std::uint64_t recorded = 0;
  if (zip_stat_index(archive.zip.get(), index, 0, &info) == 0 && (info.valid & ZIP_STAT_SIZE) != 0) {
    recorded = info.size;
    if (recorded > kMaxXmlPartBytes) return error(kTooLarge);
  }

  // The recorded size may lie: never inflate more than one byte past the limit.
  constexpr std::size_t kReadCap = kMaxXmlPartBytes + 1;
  std::string data;
  // One byte past the recorded size, at least 4096, so a part that matches its record ends on a
  // zero-length read without growing: recorded 10000 gives 10001 bytes, 10000 are read, the next
  // read returns 0. An unknown size starts at 4096 and doubles up to kReadCap.
  data.resize(std::clamp<std::size_t>(static_cast<std::size_t>(recorded) + 1, 4096, kReadCap));
  std::size_t got = 0;
  while (got < kReadCap) {
    if (got == data.size()) data.resize(std::min(kReadCap, data.size() * 2));
    const zip_int64_t n = zip_fread(entry, data.data() + got, data.size() - got);
    if (n < 0) return error(std::string("文档 XML 读取失败：") + zip_file_strerror(entry));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  // Size before encoding: a limit that falls inside a character must still read as "too large".
  if (got > kMaxXmlPartBytes) return error(kTooLarge);
  // Only valid UTF-8 reaches collect_xml_text.
  if (!is_valid_utf8(data)) return error("文档 XML 读取失败：content is not valid UTF-8");
  return data;
}

// ppt/slides/slide12.xml gives 12 and ppt/slides/slide+3.xml gives 3; an empty rest, a non-digit
// or a value past the uint64 range gives the maximum, which sorts last.
std::uint64_t slide_order_key(std::string_view name) {
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  while (name.starts_with(kSlidePrefix)) name.remove_prefix(kSlidePrefix.size());
  while (name.ends_with(kXmlSuffix)) name.remove_suffix(kXmlSuffix.size());
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return kNone;
  std::uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return kNone;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks that value * 10 + digit fits before computing it, so the value cannot wrap.
    if (value > (kNone - digit) / 10) return kNone;
    value = value * 10 + digit;
  }
  return value;
}

// Only the numeric keys are compared, so names with equal keys keep their input order under a
// stable sort.
bool compare_slide_names(std::string_view a, std::string_view b) {
  return slide_order_key(a) < slide_order_key(b);
}

Result<std::string> extract_text(const std::string& path, std::string_view extension,
                                 const std::atomic<bool>* cancel) {
  // Compared in lower case, so PDF and pdf pick the same reader; any other kind keeps the default
  // error.
  const std::string kind = ascii_lower(extension);
  Result<std::string> text = error("暂不支持此文件类型的文本提取。");
  if (kind == "txt") {
    text = extract_plain_text(path);
  } else if (kind == "pdf") {
    text = parsers::extract_pdf_text(path, cancel);
  } else if (kind == "docx") {
    text = extract_docx(path);
  } else if (kind == "pptx") {
    text = extract_pptx(path, cancel);
  }
  if (!text) return text;
  // An error goes back unchanged; a text longer than the kept prefix is copied down to it.
  const std::string_view kept = code_point_prefix(*text, kMaxExtractedChars);
  if (kept.size() == text->size()) return text;
  return std::string(kept);
}

}  // namespace quorvane
