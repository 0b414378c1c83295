// Plain text of a document (DOCX, PPTX, PDF, TXT), read safely from hostile files.
#pragma once

#include <zip.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "parsers/zip_directory.h"
#include "records/result.h"

namespace quorvane {

// Characters (code points) kept of any extracted text.
inline constexpr std::size_t kMaxExtractedChars = 20000;
// Bytes read of a plain text file; the rest is never read.
inline constexpr std::size_t kMaxTextFileBytes = 4194304;
// Largest PDF file read, in bytes.
inline constexpr std::uint64_t kMaxPdfBytes = 104857600;
// PDF pages read, from the first.
inline constexpr int kMaxPdfPages = 200;
// Slide parts read of a PPTX, in slide order.
inline constexpr std::size_t kMaxSlides = 100;
// Largest uncompressed XML part, in bytes (recorded or actually inflated).
inline constexpr std::size_t kMaxXmlPartBytes = 8388608;

// The answer of an extraction stopped by its cancel flag; nothing else answers it.
inline constexpr const char* kExtractionCancelled = "文本提取已取消。";

// The text of the document at `path`, chosen by `extension` alone (ASCII case ignored, no dot),
// cut to its first 20,000 characters; or the one message that explains why there is none.
// A set `cancel` flag is seen before each PDF page and each slide and ends the extraction.
Result<std::string> extract_text(const std::string& path, std::string_view extension,
                                 const std::atomic<bool>* cancel = nullptr);

// Text of a plain text file's bytes: UTF-8 or UTF-16 after a byte-order mark (malformed
// sequences become U+FFFD), else UTF-8 when all of it is valid, else GBK. Never fails.
std::string decode_text_with_bom(std::string_view bytes);

// A read-only archive over an open file, with what its central directory says of each entry.
struct ZipArchive {
  struct Discard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
  };
  std::unique_ptr<zip_t, Discard> zip;
  int fd;              // the archive's file, owned by `zip`
  std::uint64_t size;  // of the file, in bytes
  std::optional<std::vector<parsers::CentralEntry>> directory;  // nothing: only the ZIP reader's checks
};

// The part `name` of an open archive as UTF-8, refused when larger than 8 MiB (as recorded, or
// as it actually inflates: at most 8 MiB + 1 byte is ever inflated). An entry whose local header
// disagrees with the central directory counts as one that cannot be opened.
Result<std::string> read_zip_part(const ZipArchive& archive, const std::string& name);

// The paragraph texts of an XML part (elements of local name "p", gathering the texts of the
// "t" elements below them), blank ones dropped, joined by line feeds; cut to its first
// `max_chars` characters, so hostile nesting cannot make the answer grow without bound.
// A document type declaration is refused, so no entity can expand.
Result<std::string> collect_xml_text(std::string xml, std::size_t max_chars = kMaxExtractedChars);

// The number of a slide part's name ("ppt/slides/slide12.xml" gives 12); UINT64_MAX when it
// has no usable number.
std::uint64_t slide_order_key(std::string_view name);

// Slide order for a stable sort: true when `a` has the smaller slide key.
bool compare_slide_names(std::string_view a, std::string_view b);

}  // namespace quorvane
