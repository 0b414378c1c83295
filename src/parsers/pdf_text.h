// The PDF branch of text extraction.
#pragma once

#include <string>

#include "records/result.h"

namespace quorvane::parsers {

// The text of the first 200 pages of the PDF at `path` (at most 100 MiB, read whole into
// memory), or its message; poppler's own diagnostics never reach standard error.
Result<std::string> extract_pdf_text(const std::string& path);

}  // namespace quorvane::parsers
