// PDF extraction against pdftotext on the same files, and DOCX documents per second.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "parsers/extract.h"
#include "support/documents.h"
#include "support/temp_dir.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// Sixteen ASCII words; rng() % 16 draws from all of them.
const char* kWords[] = {"project", "report", "budget", "review", "quarter", "design", "meeting", "plan",
                        "release", "customer", "schedule", "summary", "risk", "owner", "version", "draft"};

// Twelve words joined by single spaces, with no newline; page_text and the DOCX paragraphs add
// their own breaks.
std::string sentence_line(std::mt19937& rng) {
  std::string line;
  for (int w = 0; w < 12; ++w) {
    if (w) line += ' ';
    line += kWords[rng() % 16];
  }
  return line;
}

// Forty-five lines, each ended by a newline.
std::string page_text(std::mt19937& rng) {
  std::string page;
  for (int l = 0; l < 45; ++l) page += sentence_line(rng) + "\n";
  return page;
}

}  // namespace

int main() {
  testing::TempDir tmp;
  std::mt19937 rng(7);
  std::vector<std::string> pdfs;
  int pages_total = 0;
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> pages;
    // Page counts cycle through 5 to 10 with i % 6; for example doc7 gets 6 pages, and the 20
    // files total 146 pages.
    for (int p = 0; p < 5 + i % 6; ++p) pages.push_back(page_text(rng));
    pages_total += static_cast<int>(pages.size());
    const fs::path path = tmp.path() / ("doc" + std::to_string(i) + ".pdf");
    testing::write_text_pdf(path, pages);
    pdfs.push_back(path.string());
  }
  std::vector<std::string> docxs;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> paragraphs;
    // The DOCX text continues the same generator after the PDFs, so its content depends on
    // building the PDFs first.
    for (int p = 0; p < 60; ++p) paragraphs.push_back(sentence_line(rng));
    const fs::path path = tmp.path() / ("doc" + std::to_string(i) + ".docx");
    testing::write_docx(path, paragraphs);
    docxs.push_back(path.string());
  }
  std::printf("corpus: %zu PDFs with %d pages, %zu DOCX files\n", pdfs.size(), pages_total, docxs.size());

  std::string pdftotext_cmd;
  // One shell command chains every pdftotext call with &&, discarding output to /dev/null; the
  // trailing "true" closes the chain, and bench::shell ends the benchmark if the command fails.
  for (const auto& p : pdfs) pdftotext_cmd += "pdftotext -q '" + p + "' /dev/null && ";
  pdftotext_cmd += "true";

  // An empty text counts as a failure as well as an error result, so a silent extractor cannot
  // look fast.
  auto extract_all = [](const std::vector<std::string>& files, const char* ext) {
    for (const auto& f : files) {
      Result<std::string> text = extract_text(f, ext);
      if (!text.ok() || text->empty()) {
        std::fprintf(stderr, "extraction failed for %s: %s\n", f.c_str(), text.ok() ? "empty" : text.message().c_str());
        std::exit(1);
      }
    }
  };

  // Both tools run once untimed before the measured runs.
  extract_all(pdfs, "pdf");  // warm-up
  bench::shell(pdftotext_cmd);
  std::vector<double> ratios, ours, theirs, docx_rates;
  for (int run = 0; run < 5; ++run) {
    const double base = bench::seconds_of([&] { bench::shell(pdftotext_cmd); });
    const double mine = bench::seconds_of([&] { extract_all(pdfs, "pdf"); });
    const double docx = bench::seconds_of([&] { extract_all(docxs, "docx"); });
    // The ratio is taken within each run, our PDF time over pdftotext's, before the median.
    ratios.push_back(mine / base);
    ours.push_back(mine);
    theirs.push_back(base);
    docx_rates.push_back(static_cast<double>(docxs.size()) / docx);
  }
  std::printf("extract_text median %.3f s, pdftotext median %.3f s\n", bench::median(ours), bench::median(theirs));
  std::printf("docx documents per second: %.0f\n", bench::median(docx_rates));
  std::printf("extract_pdf_vs_pdftotext ratio=%.3f\n", bench::median(ratios));
  return 0;
}
