/*
 * Holds the helpers that execution, rollback and undo share. They run the test hooks, turn a
 * file's access into journal text and back, and take the locks of a file job in a fixed order:
 * job, then workspace disks, then store. They also list and make missing folders, and remove empty
 * ones, through handles opened beneath the workspace root. Folders are made outermost first, as
 * missing_folders lists them, so each make_folder finds its parent already there.
 */
#include "transactions/journal_steps.h"

#include <sys/stat.h>

#include <cstdio>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/ids.h"
#include "database/journal.h"
#include "database/queries.h"
#include "platform/errno_text.h"
#include "platform/folder_handles.h"

namespace quorvane {

Status set_transaction_status(Database& db, std::string_view transaction_id, std::string_view status) {
  return update_transaction_status(db, transaction_id, status, now_rfc3339());
}

void note_step(const TransactionHooks& hooks, std::string_view what) {
  if (hooks.after_step) hooks.after_step(what);
}

std::string file_access_text(const FileAccess& access) {
  // Mode is masked to four octal digits, and the two ids are unsigned 32-bit values at most, so
  // the text fits well inside 64 bytes.
  char text[64];
  std::snprintf(text, sizeof text, "%04o:%u:%u", static_cast<unsigned>(access.mode & 07777),
                static_cast<unsigned>(access.uid), static_cast<unsigned>(access.gid));
  return text;
}

std::optional<FileAccess> parse_file_access(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  unsigned mode = 0, uid = 0, gid = 0;
  // `%n` records how many characters were read. Example: "0640:1000:1000" reads all 14 and parses,
  // while "0640:1000:1000x" leaves one unread and gives nothing.
  int used = 0;
  if (std::sscanf(text->c_str(), "%o:%u:%u%n", &mode, &uid, &gid, &used) != 3 ||
      static_cast<std::size_t>(used) != text->size() || mode > 07777) {
    return std::nullopt;
  }
  return FileAccess{static_cast<mode_t>(mode), static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
}

std::optional<std::string> access_at(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself rather than its target.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return file_access_text({static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid});
}

MoveStepNote step_note(const TransactionHooks& hooks) {
  if (!hooks.after_step) return {};
  // The returned function holds `hooks` by reference, so it must not outlive it.
  return [&hooks](std::string_view step) { hooks.after_step(step); };
}

Result<TransactionResult> run_file_job(const SharedAppState& state, std::string_view workspace_id,
                                       const std::function<Result<TransactionResult>(Database&)>& body) {
  // try_lock fails at once when another job holds the lock, instead of waiting for it.
  std::optional<JobGuard> job = state->jobLock.try_lock();
  if (!job) return error("已有任务正在运行。");
  // Taken before the store, which the settling never waits for while it holds this.
  const std::unique_lock disks = state->workspaceDisks.take(workspace_id);
  Result<StoreGuard> store = lock_database(*state);
  if (!store.ok()) return std::move(store).take_error();
  Result<TransactionResult> result = body(store->db());
  // A command that waited for the store finds the job lock free once it has it.
  job.reset();
  return result;
}

Result<std::vector<std::string>> missing_folders(const std::string& folder) {
  std::vector<std::string> missing;
  std::string current = folder;
  struct stat st {};
  // Walks upward while stat fails, inserting each path at the front. Example: for "/a/b/c" where
  // only "/a" exists, the result is ["/a/b", "/a/b/c"].
  while (!current.empty() && ::stat(current.c_str(), &st) != 0) {
    missing.insert(missing.begin(), current);
    const std::string parent = parent_path(current);
    // A path that is its own parent ends the walk; the check below then decides whether it exists.
    if (parent == current) break;
    current = parent;
  }
  if (current.empty() || ::stat(current.c_str(), &st) != 0) return error("目标目录无效。");
  return missing;
}

Status make_folder(const WorkspaceRoot& root, const std::string& folder, std::string_view failure_prefix) {
  const std::string name(last_component(folder));
  UniqueFd parent;
  // A bad name is answered with EINVAL before anything is opened.
  int code = name.empty() || name == "." || name == ".." ? EINVAL : open_folder_in(root, parent_path(folder), parent);
  if (code == 0) {
    if (::mkdirat(parent.get(), name.c_str(), 0777) == 0) return ok_status();
    code = errno;
    struct stat st {};
    // EEXIST counts as made only for a real directory: fstatat without following makes a link to a
    // directory fail.
    if (code == EEXIST && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return ok_status();
    }
  }
  // Codes that met_link_or_way_out accepts get the move-failure text instead of `failure_prefix`.
  if (met_link_or_way_out(code)) return error("文件移动失败：" + errno_text(code));
  return error(std::string(failure_prefix) + errno_text(code));
}

void remove_empty_folder(const WorkspaceRoot& root, const std::string& folder) {
  const std::string name(last_component(folder));
  if (name.empty() || name == "." || name == "..") return;
  UniqueFd parent;
  if (open_folder_in(root, parent_path(folder), parent) != 0) return;
  // Removes only an empty folder, and a link never: unlinkat answers ENOTDIR for one.
  ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

}  // namespace quorvane
