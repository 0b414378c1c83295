// Where things live on disk: canonical paths and the application's data folder.
#pragma once

#include <string>

#include "records/result.h"

namespace quorvane {

// The folder name under the per-user data and configuration folders.
inline constexpr const char* kAppFolderName = "com.quorvane.desktop";

// The absolute path of an existing entry with every link resolved (realpath). The failure text is
// strerror alone; callers put their own sentence in front.
Result<std::string> canonical_path(const std::string& path);

// $XDG_DATA_HOME when absolute, else $HOME/.local/share (HOME absolute), joined with the app
// folder; "unknown path" when neither gives one. Nothing is created.
Result<std::string> app_data_dir();

// `base` + "/" + `name`, without doubling a trailing separator of `base`.
std::string join_path(const std::string& base, const std::string& name);

// The value of environment variable `name` when it is an absolute path, else empty.
std::string absolute_env_path(const char* name);

}  // namespace quorvane
