// Dropped files: a text/uri-list turned into local paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The local paths of the list's file URIs, in list order. Comment lines, other schemes, other
// hosts than "" and "localhost", malformed escapes and paths that are not UTF-8 (which the page
// could not be given) are left out.
std::vector<std::string> uri_list_to_paths(std::string_view list);

}  // namespace quorvane
