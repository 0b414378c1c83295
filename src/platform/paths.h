// Where things live on disk and who may read them: canonical paths, the application's data
// folder, folders and files for their owner alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace quorvane {

// The folder name under the per-user data and configuration folders.
inline constexpr const char* kAppFolderName = "com.quorvane.desktop";

// The absolute path of an existing entry with every link resolved (realpath). The failure text is
// strerror alone; callers put their own sentence in front.
Result<std::string> canonical_path(const std::string& path);

// $XDG_DATA_HOME when absolute, else the usual data folder below; "unknown path" when neither
// gives one. Nothing is created.
Result<std::string> app_data_dir();

// The usual data folder: $HOME/.local/share (HOME absolute) joined with the app folder, the one
// used wherever XDG_DATA_HOME names none; "unknown path" without such a HOME. Nothing is created.
Result<std::string> usual_app_data_dir();

// Whether `folder` is the usual data folder, both resolved (every link followed, separators and
// dots made plain), so every path to one folder answers alike. False when either cannot be
// resolved: a folder that does not exist is no one's data folder yet.
bool is_usual_app_data_dir(const std::string& folder);

// Whether `folder` is the usual data folder of the user's own home as the system's user database
// names it, whatever HOME says, resolved as above. A folder reached through another HOME is not:
// that HOME may be anyone's.
bool is_own_usual_app_data_dir(const std::string& folder);

// Creates `folder` and every missing level above it, each new one 0700 (owner only); existing
// levels are left as they are. The failure text is strerror alone (that of ENOTDIR when a level
// exists but is not a folder).
Status make_private_folders(const std::string& folder);

// Creates `path` as an empty file 0600 (owner only) when nothing is there; an existing entry of any
// kind is left alone. The failure text is strerror alone.
Status create_private_file(const std::string& path);

// Clears the group and other permission bits of an existing folder (restrict_folder_to_owner) or
// regular file (restrict_file_to_owner). A missing entry, a symbolic link or an entry of another
// kind is left alone. The failure text is strerror alone.
Status restrict_folder_to_owner(const std::string& path);
Status restrict_file_to_owner(const std::string& path);

// `base` + "/" + `name`, without doubling a trailing separator of `base`.
std::string join_path(const std::string& base, const std::string& name);

// The components of `path` split at "/", empty ones dropped; "." and ".." kept as they stand.
std::vector<std::string_view> path_components(std::string_view path);

// The value of environment variable `name` when it is an absolute path, else empty.
std::string absolute_env_path(const char* name);

}  // namespace quorvane
