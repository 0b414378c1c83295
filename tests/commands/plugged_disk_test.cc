// The whole round through the commands on the disks users plug in (exFAT and FAT32 through their
// FUSE drivers), as the workspace and as a second disk inside it: scan, analysis, corrections with
// new names and new folders, a preview with moves, execution and undo.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_fixture.h"
#include "database/queries.h"
#include "support/fuse_disk.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DiskKind;
using testing::FuseDisk;
using testing::read_file;

// One parameter: which disk driver, and where the disk sits in the workspace.
struct RoundCase {
  DiskKind kind;
  bool inside;  // the disk is a folder of the workspace, else the workspace itself
};

// gtest uses this to print the parameter in failure messages.
void PrintTo(const RoundCase& c, std::ostream* os) {
  *os << testing::disk_kind_name(c.kind) << (c.inside ? " inside the workspace" : " as the workspace");
}

// Every entry under `root`, relative, folders with a trailing "/".
std::set<std::string> entries(const fs::path& root) {
  std::set<std::string> out;
  // Walks folders too, so the before and after sets also catch folders that moves created or
  // emptied.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out.insert(e.is_directory() ? rel + "/" : rel);
  }
  return out;
}

class PluggedDiskRound : public testing::CommandFixture, public ::testing::WithParamInterface<RoundCase> {
 protected:
  testing::TempDir folder;
};

TEST_P(PluggedDiskRound, EveryByteBackAfterTheUndo) {
  const RoundCase c = GetParam();
  // Inside, the disk is mounted at a subfolder of root; otherwise on_disk is empty and it is
  // mounted at root itself.
  const fs::path root = folder.path() / "ws";
  const std::string on_disk = c.inside ? "盘/" : "";
  fs::create_directories(root / on_disk);
  // The temporary folder backs the disk, which is mounted at root/on_disk.
  FuseDisk disk(c.kind, folder.path().string(), (root / on_disk).string());
  // Without a working driver the case is skipped with its reason.
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  // The FAT32 driver takes no name but ASCII.
  const bool cjk = c.kind != DiskKind::kFat32;
  // Picks the CJK name where the disk takes it, the ASCII one on FAT32.
  const auto n = [cjk](const char* chinese, const char* ascii) { return std::string(cjk ? chinese : ascii); };

  struct File {
    std::string from, folder, name, content;
  };
  // Inside the workspace, the first file moves onto the disk, the second off it, and the third
  // between two disk folders under its old name. As the workspace, all three stay on the one disk.
  const std::vector<File> files = {
      {"plan.txt", on_disk + n("计划", "Plans"), n("计划书.txt", "Plan.txt"), "Quarterly plan\nfirst body"},
      {on_disk + "report.txt", n("归档/2024", "Archive/2024"), n("报告.txt", "Report.txt"), "Annual report\nsecond"},
      {on_disk + "sub/minutes.txt", on_disk + n("会议", "Meetings"), "minutes.txt", "Minutes\nthird body"},
  };
  for (const File& f : files) folder.write("ws/" + f.from, f.content);
  // Snapshot of files and folders; the undo must give back exactly this set.
  const std::set<std::string> before = entries(root);

  const std::string workspace_id = [&] {
    auto guard = store.lock();
    return insert_workspace(guard.db(), "W", root.string(), false)->id;
  }();
  const std::string workspace_args = R"({"workspaceId":")" + workspace_id + "\"}";
  const json scanned = json::parse(ok_body("scan_directory", workspace_args));
  ASSERT_EQ(scanned["scanned"], 3) << scanned.dump();
  std::map<std::string, std::string> ids;  // path -> file id
  // Keyed by the absolute path string the scan reports.
  for (const json& f : scanned["files"]) ids[f["path"]] = f["id"];
  EXPECT_EQ(json::parse(ok_body("analyze_files", workspace_args))["analyzed"], 3);

  json file_ids = json::array();
  for (const File& f : files) {
    // operator[] inserts an empty id for a path the scan didn't report, which the assert below
    // catches.
    const std::string id = ids[(root / f.from).string()];
    ASSERT_FALSE(id.empty()) << f.from;
    const json patch = {{"suggestedName", f.name}, {"suggestedFolder", f.folder}};
    // Each file gets the chosen name and folder as a manual correction.
    ok_body("update_analysis", json{{"fileId", id}, {"patch", patch}}.dump());
    file_ids.push_back(id);
  }
  const json preview = json::parse(ok_body(
      "preview_transaction", json{{"workspaceId", workspace_id}, {"fileIds", file_ids}, {"moveFiles", true}}.dump()));
  ASSERT_EQ(preview["conflictCount"], 0) << preview.dump();
  const std::string preview_args =
      json{{"workspaceId", workspace_id}, {"previewId", preview["previewId"]}}.dump();

  const json applied = json::parse(ok_body("execute_transaction", preview_args));
  EXPECT_EQ(applied["message"], "整理完成，已更改 3 个文件。") << applied.dump();
  for (const File& f : files) {
    // Each file's bytes are read back from its new place.
    EXPECT_EQ(read_file(root / f.folder / f.name), f.content) << f.name;
    EXPECT_FALSE(fs::exists(root / f.from)) << f.from;
  }

  const json undone = json::parse(ok_body("undo_last_transaction", workspace_args));
  EXPECT_EQ(undone["message"], "已撤销 3 个文件操作。") << undone.dump();
  // Moved files are back, folders the moves created are gone, and folders they emptied exist
  // again.
  EXPECT_EQ(entries(root), before);
  for (const File& f : files) EXPECT_EQ(read_file(root / f.from), f.content) << f.from;
  // A fresh scan still finds the same three files.
  EXPECT_EQ(json::parse(ok_body("scan_directory", workspace_args))["scanned"], 3);
}

// Four rounds: each driver, both as the workspace and inside it.
INSTANTIATE_TEST_SUITE_P(Kinds, PluggedDiskRound,
                         ::testing::Values(RoundCase{DiskKind::kExfat, false}, RoundCase{DiskKind::kExfat, true},
                                           RoundCase{DiskKind::kFat32, false}, RoundCase{DiskKind::kFat32, true}),
                         [](const ::testing::TestParamInfo<RoundCase>& info) {
                           // Test names are built from the driver name plus where the disk sits.
                           return std::string(testing::disk_kind_name(info.param.kind)) +
                                  (info.param.inside ? "_inside_the_workspace" : "_as_the_workspace");
                         });

}  // namespace
}  // namespace quorvane
