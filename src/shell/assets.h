// Serving the embedded page: lookup by exact path and the content type of each asset.
#pragma once

#include <string_view>

#include "config/app_config.h"

namespace quorvane {

inline constexpr std::string_view kHtmlEntry = "/index.html";

// The policy of the page's own documents: scripts, styles, fonts and images from the app's own
// origin only (no inline code), and no connections, frames, plug-ins or form targets anywhere.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; object-src 'none'; "
    "form-action 'none'; base-uri 'none'; frame-ancestors 'none'";

// The asset stored under exactly `path`; any other path (also "/") gives the HTML entry.
// Null only when the table has no HTML entry either.
const EmbeddedAsset* resolve_asset(const AssetTable& table, std::string_view path);

// The content type by the path's extension, ASCII case ignored; "application/octet-stream" for
// anything unknown.
std::string_view content_type_for(std::string_view path);

}  // namespace quorvane
