/*
 * Turns a dropped text/uri-list into local paths: uri_list_to_paths splits the list into lines,
 * trims them and skips blanks and comments, then hands each line to file_uri_path, which keeps
 * only file URIs on the empty host or localhost and percent-decodes their path through
 * percent_decode; a line failing any check is dropped without stopping the rest.
 */
#include "shell/uri_list.h"

#include <optional>

#include "records/bytes.h"
#include "records/text.h"

namespace quorvane {

namespace {

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after the '%': for "%4", i is 0 and i + 2 is 2, not below the
    // size 2, so the whole path is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
    const int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> file_uri_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || !ascii_iequals(uri.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !ascii_iequals(host, "localhost")) return std::nullopt;
  std::string_view path = rest.substr(slash);
  // Query and fragment are cut off before decoding, so an escaped "%3F" stays part of the name.
  path = path.substr(0, path.find_first_of("?#"));
  std::optional<std::string> decoded = percent_decode(path);
  // A decoded "%00" would put a NUL inside the path, so such a path is refused along with one that
  // is not UTF-8.
  if (!decoded || decoded->find('\0') != std::string::npos || !is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

}  // namespace

std::vector<std::string> uri_list_to_paths(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // With no newline left the last line is the whole rest and the list becomes empty, ending the
    // loop.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (std::optional<std::string> path = file_uri_path(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace quorvane
