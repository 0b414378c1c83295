// Serving the embedded page: lookup by exact path and the content type of each asset.
#pragma once

#include <string_view>

#include "config/app_config.h"

namespace quorvane {

inline constexpr std::string_view kHtmlEntry = "/index.html";

// The asset stored under exactly `path`; any other path (also "/") gives the HTML entry.
// Null only when the table has no HTML entry either.
const EmbeddedAsset* resolve_asset(const AssetTable& table, std::string_view path);

// The content type by the path's extension, ASCII case ignored; "application/octet-stream" for
// anything unknown.
std::string_view content_type_for(std::string_view path);

}  // namespace quorvane
