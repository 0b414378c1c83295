// The page, its script hash and the window icon, carried inside the program (made at build time).
#pragma once

#include <string_view>

#include "config/app_config.h"

namespace quorvane {

AssetTable embedded_page_assets();
// 'sha256-…' of the page's script module; empty when the page has none.
std::string_view embedded_script_hash();
// The PNG of the 256×256 window icon.
std::string_view embedded_window_icon();

}  // namespace quorvane
