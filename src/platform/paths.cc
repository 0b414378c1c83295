#include "platform/paths.h"

#include <errno.h>
#include <stdlib.h>

#include "platform/errno_text.h"

namespace quorvane {

Result<std::string> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return error(errno_text(errno));
  std::string out(resolved);
  ::free(resolved);
  return out;
}

std::string join_path(const std::string& base, const std::string& name) {
  std::string out = base;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string absolute_env_path(const char* name) {
  const char* value = ::getenv(name);
  // A relative value would depend on the working folder; the XDG rules say to ignore it.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

Result<std::string> app_data_dir() {
  const std::string data_home = absolute_env_path("XDG_DATA_HOME");
  if (!data_home.empty()) return join_path(data_home, kAppFolderName);
  const std::string home = absolute_env_path("HOME");
  if (!home.empty()) return join_path(join_path(home, ".local/share"), kAppFolderName);
  return error("unknown path");
}

}  // namespace quorvane
