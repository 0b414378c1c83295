// Protection of the API key at rest: the stored text is sealed under a per-user key, so it reads
// back only where that user's key file does.
//
// A random 32-byte key per user lives in "secret.key", a 0600 file inside a 0700 folder:
// $QUORVANE_SECRET_DIR when set (that folder itself), else $XDG_CONFIG_HOME (absolute) or
// $HOME/.config, joined with "com.quorvane.desktop". It is made on first use and cached in memory.
#pragma once

#include <string>
#include <string_view>

#include "records/result.h"

namespace quorvane {

// Encrypts `plain` with AES-256-GCM under the per-user key: marker +
// Base64(nonce||ciphertext||tag). Fails (and nothing should be stored) when the key cannot be made
// or read.
Result<std::string> protect_secret(std::string_view plain);

// The plain text of a protect_secret result; fails when `stored` is not marked, is damaged, or was
// made under another key.
Result<std::string> unprotect_secret(std::string_view stored);

// True when `stored` carries the marker of a protected text (a plain key never does).
bool is_protected_secret(std::string_view stored);

}  // namespace quorvane
