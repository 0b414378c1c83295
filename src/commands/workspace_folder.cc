/*
 * Binds a workspace to a folder. The given path is checked and made canonical before any lock is
 * taken. Then, under the edit locks, the workspace's file index and previews are dropped and the
 * new root is stored.
 */
#include "commands/workspace_folder.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "commands/edit_locks.h"
#include "database/queries.h"
#include "database/workspace_edits.h"
#include "platform/errno_text.h"
#include "platform/paths.h"
#include "records/text.h"

namespace quorvane {
namespace {

constexpr const char* kUnreachable = "无法访问所选文件夹：";

// The canonical text of an existing folder, resolved without any lock. A path the store could
// only keep lossily (a NUL, bytes that are not UTF-8, before or after resolving) is refused.
Result<std::string> resolve_folder(std::string_view root_path) {
  // A NUL would cut the path short once it is passed on as a C string, so it is refused first.
  if (root_path.find('\0') != std::string_view::npos) return error(kUnreachable + errno_text(EINVAL));
  if (!is_valid_utf8(root_path)) return error(kUnreachable + errno_text(EILSEQ));
  Result<std::string> canonical = canonical_path(std::string(root_path));
  if (!canonical.ok()) return error(kUnreachable + canonical.message());
  struct stat st;
  // A failed stat and a path that is not a folder both give the same "choose a folder" answer.
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return error("请选择文件夹。");
  // Checked again because resolving can lead to a path whose bytes never appeared in the input.
  if (!is_valid_utf8(*canonical)) return error(kUnreachable + errno_text(EILSEQ));
  return canonical;
}

}  // namespace

Result<Workspace> set_workspace_folder(AppState& state, std::string_view workspace_id, std::string_view root_path) {
  ASSIGN_OR_RETURN(const std::string folder, resolve_folder(root_path));
  return run_edit(state, "扫描或分析任务运行期间不能更换文件夹。", [&](Database& db) -> Result<Workspace> {
    ASSIGN_OR_RETURN(Workspace workspace, get_workspace(db, workspace_id));
    // The same canonical path returns at once: no undo check, no deletions and no activity entry.
    if (workspace.rootPath == folder) return workspace;

    // Any count above zero refuses the change before anything is deleted.
    ASSIGN_OR_RETURN(std::int64_t undoable, count_undoable_transactions(db, workspace_id));
    if (undoable > 0) return error("此 Workspace 存在可撤销的整理记录。请先撤销，再更换文件夹。");

    // The old index goes first, then the previews, then the new root and the log entry; any
    // failure stops the remaining steps.
    RETURN_IF_ERROR(delete_workspace_files(db, workspace_id));
    RETURN_IF_ERROR(delete_workspace_previews(db, workspace_id));
    RETURN_IF_ERROR(store_workspace_root(db, workspace_id, folder));
    RETURN_IF_ERROR(insert_activity(db, std::string(workspace_id), activity_kind::kWorkspace, "选择 Workspace 文件夹。"));
    return get_workspace(db, workspace_id);
  });
}

}  // namespace quorvane
