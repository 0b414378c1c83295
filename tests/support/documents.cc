/*
 * Builds test documents: ZIP archives through libzip, small OOXML parts for DOCX and PPTX, and
 * PDFs laid out by hand. write_docx, write_docx_xml and write_pptx assemble their parts as
 * ZipEntry lists for write_zip, which adds each entry in order, stored or AES-256 encrypted when
 * asked, and discards the whole archive on any failure. write_text_pdf gets its objects and
 * cross-reference table from build_pdf; for an exact size it reruns build_pdf with a growing or
 * shrinking comment pad until the byte count matches.
 */
#include "support/documents.h"

#include <zip.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace quorvane::testing {

namespace {

// Shared by DOCX and PPTX: only defaults for the "rels" and "xml" extensions, no per-part
// overrides.
constexpr char kContentTypes[] =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/></Types>)";

// Parentheses and backslashes get a backslash, so an unbalanced parenthesis cannot end the string
// early: "a(b" becomes "(a\(b)".
std::string pdf_literal(std::string_view text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(')');
  return out;
}

std::string page_content(std::string_view text) {
  if (text.empty()) return "";
  // Font F1 at 12 points with 14-point leading, starting at x 72, y 720 on the 612 by 792 page;
  // empty text gives an empty stream with no text operators.
  std::string content = "BT /F1 12 Tf 14 TL 72 720 Td";
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    // Lines after the first are preceded by T*, which moves down one leading. "a\nb" gives "BT /F1
    // 12 Tf 14 TL 72 720 Td (a) Tj T* (b) Tj ET"; a trailing "\n" adds a final "()" line.
    content += first ? " " : " T* ";
    content += pdf_literal(line) + " Tj";
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return content + " ET";
}

// A PDF split around a comment line of `padding` bytes (none when 0) before the
// cross-reference table, so the padding can be written without being built or parsed.
struct PaddablePdf {
  std::string head;
  std::string tail;
};

PaddablePdf build_pdf(const std::vector<std::string>& pages, std::size_t padding) {
  PaddablePdf out;
  std::string& pdf = out.head;
  pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  // Object numbers are 1-based in the order of the calls, since each is the count after its offset
  // is pushed. The calls must keep the order catalog 1, pages 2, font 3, then page i as 4 + 2i
  // with its content as 5 + 2i, which `kids` and /Contents assume.
  auto object = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  const std::size_t n = pages.size();
  std::string kids;
  // With two pages, `kids` is "4 0 R 6 0 R " and the contents are objects 5 and 7.
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(n) + " >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < n; ++i) {
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
           "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    const std::string content = page_content(pages[i]);
    // /Length counts the content's bytes only, not the newlines around them.
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::string& tail = out.tail;
  // Entry 0 is the head of the free list; each following line is exactly 20 bytes, as "%010zu
  // 00000 n \n" gives.
  tail = "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    tail += line;
  }
  tail += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
          std::to_string(pdf.size() + padding) + "\n%%EOF\n";
  return out;
}

}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  // ZIP_TRUNCATE replaces any existing file at `path`.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path.string());
  for (const ZipEntry& entry : entries) {
    // The buffer is neither copied nor freed by libzip, and is read when zip_close writes the
    // archive, so `entries` must live until then.
    zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    const zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // A source that failed to be added is still the caller's to free; once added, the archive
      // owns it.
      if (source != nullptr) zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + entry.name);
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (!entry.compress && zip_set_file_compression(archive, i, ZIP_CM_STORE, 0) != 0) {
      zip_discard(archive);
      throw std::runtime_error("cannot store " + entry.name);
    }
    if (!entry.password.empty() &&
        zip_file_set_encryption(archive, i, ZIP_EM_AES_256, entry.password.c_str()) != 0) {
      zip_discard(archive);
      throw std::runtime_error("cannot encrypt " + entry.name);
    }
  }
  if (zip_close(archive) != 0) {
    const std::string why = zip_strerror(archive);
    // A failed zip_close leaves the archive open, so it is discarded here, after its error text is
    // copied.
    zip_discard(archive);
    throw std::runtime_error("cannot write " + path.string() + ": " + why);
  }
}

// Apostrophes are left as they are, which is enough for element text and double-quoted attributes.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string docx_document_xml(const std::vector<std::string>& paragraphs) {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  for (const std::string& p : paragraphs) {
    if (p.empty()) {
      xml += "<w:p/>";
    } else {
      // xml:space="preserve" keeps leading and trailing spaces in the run.
      xml += R"(<w:p><w:r><w:t xml:space="preserve">)" + xml_escape(p) + "</w:t></w:r></w:p>";
    }
  }
  return xml + "</w:body></w:document>";
}

void write_docx(const std::filesystem::path& path, const std::vector<std::string>& paragraphs) {
  write_docx_xml(path, docx_document_xml(paragraphs));
}

void write_docx_xml(const std::filesystem::path& path, std::string_view document_xml) {
  write_zip(path, {
                      {"[Content_Types].xml", kContentTypes},
                      {"_rels/.rels",
                       R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>)"},
                      {"word/document.xml", std::string(document_xml)},
                  });
}

std::string pptx_slide_xml(std::string_view text) {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
      R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree>)";
  // Empty text gives a shape tree with no shape at all.
  if (!text.empty()) {
    xml += "<p:sp><p:txBody>";
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = text.find('\n', start);
      const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
      xml += "<a:p><a:r><a:t>" + xml_escape(line) + "</a:t></a:r></a:p>";
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    xml += "</p:txBody></p:sp>";
  }
  return xml + "</p:spTree></p:cSld></p:sld>";
}

void write_pptx(const std::filesystem::path& path, const std::vector<std::string>& slides) {
  // The layout, master and notes parts hold text too, but outside "ppt/slides/slide<i>.xml"; each
  // slide's relationship part also carries an a:t element.
  std::vector<ZipEntry> entries = {
      {"[Content_Types].xml", kContentTypes},
      {"ppt/presentation.xml", R"(<p:presentation xmlns:p="p"/>)"},
      {"ppt/slideLayouts/slideLayout1.xml", pptx_slide_xml("Layout text")},
      {"ppt/slideMasters/slideMaster1.xml", pptx_slide_xml("Master text")},
      {"ppt/notesSlides/notesSlide1.xml", pptx_slide_xml("Notes text")},
  };
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    entries.push_back({"ppt/slides/slide" + n + ".xml", pptx_slide_xml(slides[i])});
    entries.push_back({"ppt/slides/_rels/slide" + n + ".xml.rels",
                       R"(<Relationships xmlns="r"><a:t xmlns:a="a">rels</a:t></Relationships>)"});
  }
  write_zip(path, entries);
}

void write_text_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages,
                    std::uint64_t exact_size) {
  // `exact_size` 0 means no padding.
  std::size_t padding = 0;
  PaddablePdf pdf = build_pdf(pages, 0);
  if (exact_size > 0) {
    // Padding moves the table, which can lengthen the startxref number: settle in a few rounds.
    for (int round = 0; round < 4; ++round) {
      const std::uint64_t size = pdf.head.size() + padding + pdf.tail.size();
      if (size == exact_size) break;
      // For example, a 600-byte build with `exact_size` 1000 gives `padding` 400; should the
      // longer table offset make startxref gain a digit, the next round finds a size one too big
      // and cuts `padding` by one.
      const std::int64_t next = static_cast<std::int64_t>(padding) + static_cast<std::int64_t>(exact_size) -
                                static_cast<std::int64_t>(size);
      // A pad needs at least two bytes, its '%' and '\n'; a negative value means the PDF is
      // already larger than `exact_size`.
      if (next < 2) throw std::runtime_error("PDF too large for the requested size");
      padding = static_cast<std::size_t>(next);
      pdf = build_pdf(pages, padding);
    }
    // Four rounds may not settle it, so the size is checked once more.
    if (pdf.head.size() + padding + pdf.tail.size() != exact_size) {
      throw std::runtime_error("cannot pad PDF to the requested size");
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pdf.head;
  if (padding > 0) {
    // Spaces are written in 64 KiB chunks, so a large pad is never built in memory.
    const std::string chunk(1 << 16, ' ');
    out << '%';
    // The pad is '%', `padding` - 2 spaces and '\n'; a `padding` of 2 gives "%\n".
    for (std::size_t left = padding - 2; left > 0;) {
      const std::size_t n = std::min(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    out << '\n';
  }
  out << pdf.tail;
  // A failed open or a failed write leaves the stream bad, and both are caught here.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// One page with empty text gets an empty content stream.
void write_blank_pdf(const std::filesystem::path& path) { write_text_pdf(path, {""}); }

}  // namespace quorvane::testing
