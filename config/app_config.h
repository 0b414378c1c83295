// The application context: the fixed description of the program that the shell runs. Built from
// constants once per process; nothing is read from a file at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

struct AppIdentity {
  std::string productName;
  std::string version;
  std::uint32_t versionMajor;
  std::uint32_t versionMinor;
  std::uint32_t versionPatch;
  std::string identifier;
  std::string description;
  std::string authors;
  std::string packageName;
};

struct Rgba {
  std::uint8_t red, green, blue, alpha;
};

// One window of the configuration; only the options the shell acts on.
struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width, height;
  int minWidth, minHeight;
  Rgba backgroundColor;
  bool create;
  bool resizable;
  bool dragDropEnabled;
};

// Which content may call a shell command.
enum class ContentKind { local, remote };

// One shell command the page may call: its key, the windows it is allowed for, the content kind.
struct PermissionEntry {
  std::string key;
  std::vector<std::string> windows;
  ContentKind content;
};

// One embedded file of the built page, keyed by its absolute path ("/index.html").
struct EmbeddedAsset {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};

struct AssetTable {
  const EmbeddedAsset* entries;
  std::size_t count;
};

struct BuildConfig {
  std::string devUrl;
  std::string frontendDist;
  std::vector<std::string> bundleIcons;
};

// What the program acts on and what it only carries. Carried, never read: `build` (the development
// server, the page folder and the bundle's icon files), `identity.description` and
// `identity.authors` (package information) and `scriptHash` (no content-security policy names it).
// Of `allowedCommands` the shell answers only "plugin:dialog|open", "plugin:app|name",
// "plugin:app|version" and "plugin:app|identifier"; every other allowed key passes the check and is
// answered "Command {key} not found".
struct AppContext {
  AppIdentity identity;
  std::vector<WindowConfig> windows;
  BuildConfig build;
  std::vector<PermissionEntry> allowedCommands;
  AssetTable assets;
  // The script module's SHA-256 as a policy hash source: 'sha256-…' (53 characters).
  std::string scriptHash;
  // The window icon: PNG bytes of the 256×256 mark.
  std::string_view windowIcon;
};

// The keys of the shell commands the page may call ("plugin:" group "|" command), 93 in all.
const std::vector<std::string>& allowed_command_keys();

// Builds the context from the constants and the page handed in.
AppContext build_app_context(AssetTable assets, std::string script_hash, std::string_view window_icon);

}  // namespace quorvane
