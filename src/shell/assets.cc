/*
 * Serves embedded assets by a linear scan of the table for a byte-exact path, and falls back to
 * the HTML entry for any path that is not stored. content_type_for is independent of the table and
 * picks a MIME type from the extension of the path's last segment, using the ASCII
 * case-insensitive comparison from the text helpers.
 */
#include "shell/assets.h"

#include "records/text.h"

namespace quorvane {

namespace {

// Comparison is exact, so case and trailing slashes matter; when two entries share a path, the
// first one wins.
const EmbeddedAsset* find_exact(const AssetTable& table, std::string_view path) {
  for (std::size_t i = 0; i < table.count; ++i) {
    if (table.entries[i].path == path) return &table.entries[i];
  }
  return nullptr;
}

}  // namespace

const EmbeddedAsset* resolve_asset(const AssetTable& table, std::string_view path) {
  if (const EmbeddedAsset* hit = find_exact(table, path)) return hit;
  // Any unknown path gets the page itself; the result is null only if "/index.html" is missing
  // too.
  return find_exact(table, kHtmlEntry);
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},           {"svg", "image/svg+xml"},
      {"png", "image/png"},                   {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                 {"gif", "image/gif"},
      {"webp", "image/webp"},                 {"ico", "image/x-icon"},
      {"woff", "font/woff"},                  {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},                    {"txt", "text/plain; charset=utf-8"},
      {"map", "application/json"},            {"wasm", "application/wasm"},
  };
  // Only the last segment is searched for a dot, so a dot in a directory name does not count. For
  // example, "/fonts/x.WOFF2" gives "WOFF2", which matches "woff2" and returns font/woff2.
  // "a.tar.gz" gives "gz", which is not in the table. A trailing "." gives an empty extension;
  // both of these fall through to octet-stream.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (const Type& t : kTypes) {
      if (ascii_iequals(ext, t.extension)) return t.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace quorvane
