/*
 * Checks the embedded-asset lookup and content-type mapping against a three-entry table. Exact
 * paths are served as they are. Any other path falls back to the /index.html entry when the table
 * has one, and gives null when it doesn't. Content types follow the extension of the last path
 * segment, ignoring case.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

const unsigned char kHtml[] = "<!doctype html>";
const unsigned char kScript[] = "console.log(1)";
const unsigned char kStyle[] = "body{}";
// Each size drops the literal's terminating NUL: sizeof kHtml is 16, so the entry holds the 15
// visible bytes.
const EmbeddedAsset kEntries[] = {
    {"/index.html", kHtml, sizeof kHtml - 1},
    {"/assets/index-Dp99Y8Aw.js", kScript, sizeof kScript - 1},
    {"/assets/index-CeQUxKez.css", kStyle, sizeof kStyle - 1},
};
const AssetTable kTable{kEntries, 3};

TEST(AssetLookup, ExactPathsAndEveryOtherPathGivesTheHtmlEntry) {
  struct Case {
    const char* path;
    const char* served;
  };
  const Case cases[] = {
      {"/assets/index-Dp99Y8Aw.js", "/assets/index-Dp99Y8Aw.js"},
      {"/assets/index-CeQUxKez.css", "/assets/index-CeQUxKez.css"},
      {"/index.html", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/workspaces/42", "/index.html"},
      {"/assets/INDEX-Dp99Y8Aw.js", "/index.html"},  // exact, case and all
      {"assets/index-Dp99Y8Aw.js", "/index.html"},   // keys are absolute
      {"/assets/index-Dp99Y8Aw.js/", "/index.html"},
  };
  // /index.html is in this table, so every path resolves to some entry, and null is asserted away
  // before the path is read.
  for (const Case& c : cases) {
    const EmbeddedAsset* asset = resolve_asset(kTable, c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->path, c.served) << c.path;
  }
}

TEST(AssetLookup, TableWithoutHtmlEntryAnswersNothingForUnknownPaths) {
  // Starts one past the html entry with a count of 1, so only the script is listed and unknown
  // paths have nothing to fall back to.
  const AssetTable script_only{kEntries + 1, 1};
  EXPECT_EQ(resolve_asset(script_only, "/"), nullptr);
  ASSERT_NE(resolve_asset(script_only, "/assets/index-Dp99Y8Aw.js"), nullptr);
}

TEST(AssetContentType, ByExtensionIgnoringCase) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Dp99Y8Aw.js", "text/javascript; charset=utf-8"},
      {"/assets/index-CeQUxKez.css", "text/css; charset=utf-8"},
      {"/assets/LOGO.SVG", "image/svg+xml"},
      {"/icons/32x32.png", "image/png"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets/data.json", "application/json"},
      {"/assets/noextension", "application/octet-stream"},
      {"/assets.d/file", "application/octet-stream"},  // a dot in a folder is no extension
      {"/assets/archive.tar.xz", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace quorvane
