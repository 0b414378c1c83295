// The PDF branch of text extraction.
#pragma once

#include <atomic>
#include <string>

#include "records/result.h"

namespace quorvane::parsers {

// The text of the first 200 pages of the PDF at `path` (at most 100 MiB, read whole into
// memory), or its message; poppler's own diagnostics never reach standard error. A set `cancel`
// flag ends it before the next page.
Result<std::string> extract_pdf_text(const std::string& path, const std::atomic<bool>* cancel);

}  // namespace quorvane::parsers
