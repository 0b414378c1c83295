// A URL parser after the WHATWG URL Standard, for absolute URLs (no base URL).
// Special schemes (http, https, ws, wss, ftp, file) get the full treatment: IDNA hosts via
// ICU's UTS #46, IPv4 and IPv6 forms, dot segments and percent-encoding; other schemes
// parse as the standard says so that callers can tell them apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

enum class HostKind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: lower-case ASCII domain, dotted IPv4, "[...]" IPv6
  HostKind host_kind = HostKind::kEmpty;
  std::optional<std::uint16_t> port;  // absent when missing or the scheme's default
  std::string path;                   // serialised, percent-encoded ("/a/b" or an opaque path)
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
};

// Parses `input` as an absolute URL; nullopt where the standard's parser returns failure.
std::optional<Url> parse_url(std::string_view input);

// The URL's href; without the fragment when `with_fragment` is false.
std::string serialize_url(const Url& url, bool with_fragment = true);

// http, https, ws, wss, ftp, file.
bool is_special_scheme(std::string_view scheme);

// The host is a loopback address: "localhost", 127.0.0.0/8 or [::1].
bool is_loopback_host(const Url& url);

}  // namespace quorvane
