// Small document builders for tests: ZIP containers (DOCX, PPTX, raw) and hand-written PDFs.
// Every builder throws std::runtime_error when it cannot write the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::testing {

// One entry of a ZIP archive, written in the order given.
struct ZipEntry {
  ZipEntry(std::string entry_name, std::string entry_content, bool deflate = true, std::string aes_password = {})
      : name(std::move(entry_name)),
        content(std::move(entry_content)),
        compress(deflate),
        password(std::move(aes_password)) {}

  std::string name;
  std::string content;
  bool compress;         // deflate; false stores the bytes as they are
  std::string password;  // non-empty: AES-256 encrypted with this password
};

// Writes a ZIP archive of `entries` (libzip).
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// `text` with &, <, > and " escaped for XML content.
std::string xml_escape(std::string_view text);

// A "word/document.xml" with one paragraph (one run) per element; "" gives an empty paragraph.
std::string docx_document_xml(const std::vector<std::string>& paragraphs);
// A DOCX whose body has these paragraphs.
void write_docx(const std::filesystem::path& path, const std::vector<std::string>& paragraphs);
// A DOCX whose "word/document.xml" is exactly `document_xml`.
void write_docx_xml(const std::filesystem::path& path, std::string_view document_xml);

// A slide part whose text is `text`, one paragraph per line ("\n"); "" gives a slide without text.
std::string pptx_slide_xml(std::string_view text);
// A PPTX with slides 1..n ("ppt/slides/slide<i>.xml") holding these texts, plus a layout, a
// master, a notes page and relationship parts that are not slides.
void write_pptx(const std::filesystem::path& path, const std::vector<std::string>& slides);

// A PDF with one page per element, each line of ASCII text drawn in Helvetica. With
// `exact_size` > 0 the file is padded (inside a comment) to exactly that many bytes.
void write_text_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages,
                    std::uint64_t exact_size = 0);
// A valid one-page PDF with no text at all, as a scanned document looks.
void write_blank_pdf(const std::filesystem::path& path);

}  // namespace quorvane::testing
