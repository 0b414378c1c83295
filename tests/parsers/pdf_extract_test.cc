/*
 * Runs extract_text on PDFs made by write_text_pdf and write_blank_pdf, checking page order, the
 * cancel flag, the 200-page cap, refusal of files with no text, quiet reporting of corrupt files
 * and the byte limit. Text checks use find because the reader's spacing and line breaks around
 * page text are not pinned down by these tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "parsers/extract.h"
#include "support/documents.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr char kScanned[] = "暂不支持扫描型 PDF 文本识别。";

TEST(ExtractPdf, TextOfThePagesInOrder) {
  TempDir dir;
  const fs::path path = dir.path() / "a.pdf";
  testing::write_text_pdf(path, {"Hello PDF", "Second page\nwith two lines"});
  auto text = extract_text(path.string(), "PDF");
  ASSERT_TRUE(text.ok()) << text.message();
  // Comparing the two positions shows page order without depending on what separates the pages.
  const std::size_t first = text->find("Hello PDF");
  const std::size_t second = text->find("Second page");
  ASSERT_NE(first, std::string::npos) << *text;
  ASSERT_NE(second, std::string::npos) << *text;
  EXPECT_LT(first, second);
  EXPECT_NE(text->find("with two lines"), std::string::npos) << *text;
}

TEST(ExtractPdf, ACancelFlagStopsBeforeTheNextPage) {
  TempDir dir;
  const fs::path path = dir.path() / "a.pdf";
  testing::write_text_pdf(path, {"one", "two"});
  std::atomic<bool> cancel{false};
  auto text = extract_text(path.string(), "pdf", &cancel);
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_NE(text->find("two"), std::string::npos);
  cancel = true;
  // With the flag already set, the call returns the cancel message and no text.
  auto stopped = extract_text(path.string(), "pdf", &cancel);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.message(), kExtractionCancelled);
}

TEST(ExtractPdf, OnlyTheFirstTwoHundredPages) {
  TempDir dir;
  const fs::path path = dir.path() / "long.pdf";
  std::vector<std::string> pages;
  // Brackets keep markers from matching inside longer ones: [p1] is not found within [p10] or
  // [p100].
  for (int i = 1; i <= 250; ++i) pages.push_back("[p" + std::to_string(i) + "]");
  testing::write_text_pdf(path, pages);
  auto text = extract_text(path.string(), "pdf");
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_NE(text->find("[p1]"), std::string::npos);
  EXPECT_NE(text->find("[p200]"), std::string::npos);
  // A page past the cap would appear as [p201]; its absence shows reading stopped after page 200.
  EXPECT_EQ(text->find("[p201]"), std::string::npos);
}

TEST(ExtractPdf, WithoutATextLayer) {
  TempDir dir;
  const fs::path blank = dir.path() / "blank.pdf";
  testing::write_blank_pdf(blank);
  const fs::path spaces = dir.path() / "spaces.pdf";
  // Pages holding only spaces and newlines count as having no text layer, just as a blank page
  // does.
  testing::write_text_pdf(spaces, {"   ", " \n "});
  for (const fs::path& path : {blank, spaces}) {
    auto text = extract_text(path.string(), "pdf");
    ASSERT_FALSE(text.ok()) << path;
    EXPECT_EQ(text.message(), kScanned);
  }
}

TEST(ExtractPdf, CorruptFileIsReportedSilently) {
  TempDir dir;
  const fs::path path = dir.write("fake.pdf", "%PDF-1.4\nthis is no PDF at all\n");
  ::testing::internal::CaptureStderr();
  auto text = extract_text(path.string(), "pdf");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(text.ok());
  const std::string head = "PDF 文件损坏或无法读取：";
  EXPECT_EQ(text.message().rfind(head, 0), 0u) << text.message();
  EXPECT_GT(text.message().size(), head.size()) << "the reader's text follows the colon";
  EXPECT_EQ(printed, "");
}

TEST(ExtractPdf, SizeLimit) {
  TempDir dir;
  const fs::path exact = dir.path() / "exact.pdf";
  // The third argument pads the file to exactly kMaxPdfBytes, as the next line asserts.
  testing::write_text_pdf(exact, {"At the limit"}, kMaxPdfBytes);
  ASSERT_EQ(fs::file_size(exact), kMaxPdfBytes);
  auto text = extract_text(exact.string(), "pdf");
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_NE(text->find("At the limit"), std::string::npos);

  // One byte more is refused before it is read (a sparse file costs nothing to make).
  const fs::path over = dir.write("over.pdf", "");
  fs::resize_file(over, kMaxPdfBytes + 1);
  auto refused = extract_text(over.string(), "pdf");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "PDF 大于 100 MB，已停止解析。");
}

}  // namespace
}  // namespace quorvane
