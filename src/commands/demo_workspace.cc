/*
 * Builds a demo workspace on disk and in the store. A new folder named by `new_id()` is made under
 * the data directory's demo root, and each built-in demo file is written into it in table order.
 * Only then is the store lock taken to insert the workspace and its "demo" activity entry, so no
 * disk write happens while that lock is held.
 */
#include "commands/demo_workspace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "commands/demo_files.h"
#include "database/ids.h"
#include "database/queries.h"
#include "parsers/decode.h"
#include "platform/errno_text.h"
#include "platform/paths.h"
#include "platform/write_all.h"

namespace quorvane {
namespace {

constexpr const char* kDemoRoot = "demo-workspaces";
constexpr const char* kDemoName = "演示 Workspace（测试数据）";

// Creates `path` as a new file (never replacing anything, never through a link), writes all of
// `bytes` and closes it.
Status write_new_file(const std::string& path, std::string_view bytes) {
  // O_EXCL makes an existing name fail instead of being overwritten, and O_NOFOLLOW refuses a
  // symbolic link at the last path component; the 0644 mode is still reduced by the process umask.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return error("创建演示文件失败：" + errno_text(errno));
  if (const int code = write_all(fd, bytes.data(), bytes.size()); code != 0) {
    ::close(fd);
    return error("写入演示文件失败：" + errno_text(code));
  }
  // A failed close can mean that written data never reached the file.
  if (::close(fd) != 0 && errno != EINTR) return error("写入演示文件失败：" + errno_text(errno));
  return ok_status();
}

}  // namespace

Result<Workspace> create_demo_workspace(AppState& state) {
  // For dataDir "/d" this gives "/d/demo-workspaces/<id>", so each call writes into a folder of
  // its own.
  const std::string folder = join_path(join_path(state.dataDir, kDemoRoot), new_id());
  std::error_code ec;
  // An already existing folder is not an error here; missing parent folders are created as well.
  std::filesystem::create_directories(folder, ec);
  if (ec) return error("创建演示目录失败：" + ec.message());

  // The first file that fails ends the loop and the call, so the later files are never written.
  for (const DemoFile& file : demo_files()) {
    RETURN_IF_ERROR(write_new_file(join_path(folder, std::string(file.name)), file.bytes));
  }

  // The lock is taken after every file is written, so the store only gains a workspace whose files
  // all exist.
  ASSIGN_OR_RETURN(StoreGuard store, lock_database(state));
  ASSIGN_OR_RETURN(Workspace workspace,
                   insert_workspace(store.db(), kDemoName, parsers::decode_utf8_lossy(folder), true));
  RETURN_IF_ERROR(
      insert_activity(store.db(), workspace.id, activity_kind::kDemo, "创建真实演示文件（仅测试数据）。"));
  return workspace;
}

}  // namespace quorvane
