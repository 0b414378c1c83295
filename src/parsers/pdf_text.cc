#include "parsers/pdf_text.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "parsers/decode.h"
#include "parsers/extract.h"
#include "parsers/file_io.h"
#include "records/text.h"

namespace quorvane::parsers {

namespace {

constexpr char kTooLarge[] = "PDF 大于 100 MB，已停止解析。";
constexpr char kUnreadable[] = "PDF 文件损坏或无法读取：";

// poppler reports through one process-wide callback; each extraction collects what its own
// thread produced, so the message can follow the colon instead of going to standard error.
thread_local std::string* t_poppler_message = nullptr;

void keep_poppler_message(const std::string& message, void*) {
  if (t_poppler_message == nullptr) return;
  std::string_view text = message;
  // poppler-cpp prefixes "error: " or "error (offset): ".
  if (text.starts_with("error")) {
    const std::size_t colon = text.find(": ");
    if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  *t_poppler_message = std::string(text);
}

void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(keep_poppler_message, nullptr); });
}

class MessageCapture {
 public:
  MessageCapture() { t_poppler_message = &last_; }
  ~MessageCapture() { t_poppler_message = nullptr; }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;
  std::string last_or(const char* fallback) const { return last_.empty() ? fallback : last_; }

 private:
  std::string last_;
};

}  // namespace

Result<std::string> extract_pdf_text(const std::string& path, const std::atomic<bool>* cancel) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return error("无法读取 PDF：" + errno_text(errno));
  if (static_cast<std::uint64_t>(info.st_size) > kMaxPdfBytes) return error(kTooLarge);

  std::string data;
  {
    auto file = open_regular_file(path);
    if (!file) return error(kUnreadable + file.message());
    const auto size = static_cast<std::uint64_t>(file->info.st_size);
    // The file may have grown since it was measured: read one byte past the limit at most.
    auto read = read_at_most(file->fd.get(), kMaxPdfBytes + 1,
                             static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxPdfBytes) + 1));
    if (!read) return error(kUnreadable + read.message());
    data = std::move(read).value();
  }
  if (data.size() > kMaxPdfBytes) return error(kTooLarge);

  silence_poppler();
  MessageCapture capture;
  // The document reads from `data` without copying it; `data` outlives it.
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!document) return error(kUnreadable + capture.last_or("the document could not be loaded"));
  if (document->is_locked()) return error(std::string(kUnreadable) + "the document is password-protected");

  const int pages = std::min(document->pages(), kMaxPdfPages);
  std::string text;
  for (int i = 0; i < pages; ++i) {
    if (cancel != nullptr && cancel->load()) return error(kExtractionCancelled);
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) return error("PDF 文本提取失败：" + capture.last_or("a page could not be read"));
    // Each page's text already ends with a form feed, which marks the page break: no separator of ours.
    const poppler::byte_array utf8 = page->text().to_utf8();
    text.append(utf8.data(), utf8.size());
  }
  text = decode_utf8_lossy(text);
  if (trim_white_space(text).empty()) return error("暂不支持扫描型 PDF 文本识别。");
  return text;
}

}  // namespace quorvane::parsers
