// Transactions on the disks users plug in, mounted through their FUSE drivers: exFAT and FAT32 as
// the workspace and as a second disk inside a workspace on the test's own disk; names only such
// disks hold; the access a file had, given back as a normal user; a kill at a reservation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "database/store.h"
#include "journal_fixture.h"
#include "platform/errno_text.h"
#include "platform/file_move.h"
#include "platform/folder_handles.h"
#include "platform/move_seams.h"
#include "platform/unique_fd.h"
#include "run_killed_at.h"
#include "step_as_user.h"
#include "support/as_user.h"
#include "support/file_mode.h"
#include "support/fuse_disk.h"
#include "transactions/execute.h"
#include "transactions/undo.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::DiskKind;
using testing::DiskOwner;
using testing::FuseDisk;
using testing::give_tree;
using testing::JournalFixture;
using testing::Plan;
using testing::read_file;
using testing::run_killed_at;
using testing::tree;

constexpr char kDisk[] = "盘";

enum class Layout { kWorkspaceOnDisk, kDiskInsideWorkspace };

// One file of a round: where it starts, where the preview sends it, its bytes.
struct Move {
  std::string from, folder, name;
  std::string content;
  std::string to() const { return (folder.empty() ? from.substr(0, from.rfind('/') + 1) : folder + "/") + name; }
};

std::string bytes_of(int i, std::size_t size) {
  std::string out = "document " + std::to_string(i) + "\n";
  while (out.size() < size) out += static_cast<char>('a' + (out.size() * 31 + static_cast<std::size_t>(i)) % 26);
  return out;
}

// Renames in place and moves into folders the execution makes; inside the workspace, the disk's
// files also leave it and others come onto it. `cjk`: the new names in Chinese, else in ASCII
// (the FAT32 driver refuses every other name).
std::vector<Move> moves_for(Layout layout, bool cjk = true) {
  const std::string d = kDisk;
  const auto n = [cjk](const char* chinese, const char* ascii) { return std::string(cjk ? chinese : ascii); };
  if (layout == Layout::kWorkspaceOnDisk) {
    return {{"a.pdf", "", n("甲.pdf", "First.pdf"), bytes_of(0, 300 * 1024)},
            {"sub/b.pdf", n("新/二", "New/Two"), "b.pdf", bytes_of(1, 10)},
            {"c.pdf", n("新", "New"), n("乙.pdf", "Second.pdf"), bytes_of(2, 70000)},
            {"sub/d.pdf", "", n("丁.pdf", "Fourth.pdf"), bytes_of(3, 100)}};
  }
  return {{"a.pdf", d + n("/新", "/New"), n("甲.pdf", "First.pdf"), bytes_of(0, 300 * 1024)},
          {d + "/b.pdf", "", n("乙.pdf", "Second.pdf"), bytes_of(1, 10)},
          {d + "/c.pdf", n("出", "Out"), n("丙.pdf", "Third.pdf"), bytes_of(2, 70000)},
          {"d.pdf", n("组", "Group"), "d.pdf", bytes_of(3, 100)}};
}

// The FAT32 driver takes no name but ASCII.
bool takes_cjk_names(std::optional<DiskKind> kind) { return kind != DiskKind::kFat32; }

const char* layout_name(Layout l) { return l == Layout::kWorkspaceOnDisk ? "as_the_workspace" : "inside_the_workspace"; }

// A workspace whose folder is the disk, or holds it at kDisk; the disk is the test's own folder
// when `kind` is empty.
struct DiskWorld {
  DiskWorld(std::optional<DiskKind> kind, Layout layout, std::optional<DiskOwner> owner = std::nullopt)
      : moves(moves_for(layout, takes_cjk_names(kind))) {
    const std::string at = layout == Layout::kWorkspaceOnDisk ? fx.root : fx.at(kDisk);
    fs::create_directories(at);
    if (kind) {
      disk.emplace(*kind, fx.dir.path().string(), at, owner);
      if (!disk->mounted()) return;
    }
    for (const Move& m : moves) fx.add_file(m.from, m.content, m.name, m.folder);
  }
  bool ready() const { return !disk || disk->mounted(); }
  std::string skip_reason() const { return disk ? disk->reason() : ""; }

  std::string preview() {
    std::vector<Plan> plans;
    for (const Move& m : moves) plans.push_back({m.from, m.folder, m.name});
    return fx.store_preview(plans);
  }
  Result<TransactionResult> execute(const std::string& preview) { return fx.execute(preview); }
  Result<TransactionResult> undo() { return fx.undo(); }

  // What the workspace holds with every file at its new path: the old names gone, the new ones and
  // their folders there, nothing else.
  std::set<std::string> executed_tree(const std::set<std::string>& before) const {
    std::set<std::string> out = before;
    for (const Move& m : moves) out.erase(m.from);
    for (const Move& m : moves) {
      out.insert(m.to());
      for (fs::path p = fs::path(m.to()).parent_path(); !p.empty(); p = p.parent_path()) out.insert(p.string() + "/");
    }
    return out;
  }
  // Every file at its old path with every byte, and its index row there.
  void expect_back() {
    for (const Move& m : moves) {
      EXPECT_EQ(read_file(fx.at(m.from)), m.content) << m.from;
      EXPECT_EQ(fx.file(fx.ids.at(m.from)).path, fx.at(m.from));
    }
  }

  JournalFixture fx;
  std::optional<FuseDisk> disk;  // unmounted before fx removes its folder
  std::vector<Move> moves;
};

struct RoundCase {
  DiskKind kind;
  Layout layout;
};

void PrintTo(const RoundCase& c, std::ostream* os) { *os << testing::disk_kind_name(c.kind) << " " << layout_name(c.layout); }

class DiskRound : public ::testing::TestWithParam<RoundCase> {};

// A preview of renames and moves into new folders executes on the disk, and its undo puts every
// byte back, with nothing left that the round made: no folder, temporary copy or reservation.
TEST_P(DiskRound, ExecutesAndUndoesEveryByteBack) {
  DiskWorld w(GetParam().kind, GetParam().layout);
  if (!w.ready()) GTEST_SKIP() << w.skip_reason();
  const std::set<std::string> before = tree(w.fx.root);
  if (!takes_cjk_names(GetParam().kind)) {
    // Chinese names are refused there, and the transaction rolls back with nothing lost.
    const std::vector<Move> ascii = w.moves;
    w.moves = moves_for(GetParam().layout);
    const std::string refused = w.execute(w.preview()).message();
    EXPECT_EQ(refused.rfind("整理失败，已恢复先前更改。", 0), 0u) << refused;
    EXPECT_EQ(tree(w.fx.root), before);
    w.moves = ascii;
    w.expect_back();
  }
  Result<TransactionResult> executed = w.execute(w.preview());
  ASSERT_TRUE(executed.ok()) << executed.message();
  EXPECT_EQ(executed->message, "整理完成，已更改 4 个文件。");
  EXPECT_EQ(tree(w.fx.root), w.executed_tree(before));
  for (const Move& m : w.moves) EXPECT_EQ(read_file(w.fx.at(m.to())), m.content) << m.to();

  Result<TransactionResult> undone = w.undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(undone->message, "已撤销 4 个文件操作。");
  EXPECT_EQ(tree(w.fx.root), before);
  w.expect_back();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DiskRound,
                         ::testing::Values(RoundCase{DiskKind::kExfat, Layout::kWorkspaceOnDisk},
                                           RoundCase{DiskKind::kExfat, Layout::kDiskInsideWorkspace},
                                           RoundCase{DiskKind::kFat32, Layout::kWorkspaceOnDisk},
                                           RoundCase{DiskKind::kFat32, Layout::kDiskInsideWorkspace}),
                         [](const ::testing::TestParamInfo<RoundCase>& info) {
                           return std::string(testing::disk_kind_name(info.param.kind)) + "_" +
                                  layout_name(info.param.layout);
                         });

// The reservation a kill left (an empty file: the documents here all hold bytes), wherever it is
// in the workspace; empty when there is none.
std::string reservation_in(const std::string& root) {
  for (const std::string& e : tree(root)) {
    if (e.back() == '/') continue;
    const fs::path p = fs::path(root) / e;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return p.string();
  }
  return "";
}

struct KillCase {
  std::optional<DiskKind> kind;  // none: the test's own disk
  Layout layout;
  bool undoing;  // killed while undoing, else while executing
  bool emptied;  // the reservation left empty, as by a kill right after it was created
};

void PrintTo(const KillCase& k, std::ostream* os) {
  *os << (k.kind ? testing::disk_kind_name(*k.kind) : "own disk") << " " << layout_name(k.layout)
      << (k.undoing ? ", undoing" : ", executing") << (k.emptied ? ", reservation empty" : "");
}

class KilledAtAReservation : public ::testing::TestWithParam<KillCase> {};

// Without renameat2 and links (so every rename reserves its target), a run killed at each of its
// reservations in turn: the next start and one undo leave every byte at its old path and nothing
// else, the reservation included; a second undo finds nothing to undo.
TEST_P(KilledAtAReservation, TheNextUndoLeavesEveryByteBackAndNoReservation) {
  const KillCase k = GetParam();
  const testing::WithoutRenameNoReplace no_rename;
  const testing::WithoutLinks no_links;
  int kills = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("killed at reservation " + std::to_string(nth));
    DiskWorld w(k.kind, k.layout);
    if (!w.ready()) GTEST_SKIP() << w.skip_reason();
    const std::set<std::string> before = tree(w.fx.root);
    const std::string preview = w.preview();
    if (k.undoing) {
      ASSERT_TRUE(w.execute(preview).ok());
    }
    const bool killed = run_killed_at(w.fx.dbPath, "target reserved", nth, [&](Database& db, const TransactionHooks& hooks) {
      if (k.undoing) {
        (void)undo_transaction(db, w.fx.workspace_id, hooks);
      } else {
        (void)execute_preview(db, w.fx.workspace_id, preview, hooks);
      }
    });
    if (!killed) break;
    ++kills;
    const std::string left = reservation_in(w.fx.root);
    EXPECT_FALSE(left.empty()) << "the kill left no reservation";
    if (k.emptied && !left.empty()) {
      ASSERT_EQ(::truncate(left.c_str(), 0), 0);
    }
    {
      Result<Database> reopened = open_database(w.fx.dbPath);  // the next start
      ASSERT_TRUE(reopened.ok()) << reopened.message();
    }
    Result<TransactionResult> undone = w.undo();
    ASSERT_TRUE(undone.ok()) << undone.message() << " (left " << left << ")";
    EXPECT_EQ(w.undo().message(), "没有可撤销的整理记录。");
    EXPECT_EQ(tree(w.fx.root), before) << "left " << left;
    w.expect_back();
  }
  // Every rename reserved: one for each file renamed within a disk, two for each copied (its
  // naming at the target and the setting aside of its source).
  EXPECT_GE(kills, k.layout == Layout::kDiskInsideWorkspace ? 6 : 4);
}

std::vector<KillCase> kill_cases() {
  std::vector<KillCase> out;
  const std::pair<std::optional<DiskKind>, Layout> worlds[] = {
      {std::nullopt, Layout::kWorkspaceOnDisk},
      {DiskKind::kExfat, Layout::kWorkspaceOnDisk},
      {DiskKind::kExfat, Layout::kDiskInsideWorkspace},
      {DiskKind::kFat32, Layout::kWorkspaceOnDisk},
      {DiskKind::kFat32, Layout::kDiskInsideWorkspace},
  };
  for (const auto& [kind, layout] : worlds) {
    for (bool undoing : {false, true}) out.push_back({kind, layout, undoing, false});
  }
  for (bool undoing : {false, true}) out.push_back({std::nullopt, Layout::kWorkspaceOnDisk, undoing, true});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Runs, KilledAtAReservation, ::testing::ValuesIn(kill_cases()),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           const KillCase& k = info.param;
                           return std::string(k.kind ? testing::disk_kind_name(*k.kind) : "own_disk") + "_" +
                                  layout_name(k.layout) + (k.undoing ? "_undo" : "_execute") +
                                  (k.emptied ? "_empty_reservation" : "");
                         });

// 100 CJK characters and ".pdf": 304 bytes, 104 UTF-16 units, a name exFAT and NTFS hold and the
// test's own disk could not.
std::string long_name() {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "长";
  return name + ".pdf";
}

class LongNames : public ::testing::TestWithParam<DiskKind> {};

// A file with a name longer than 255 bytes is renamed to a short name, and the undo gives the
// long name back; so does the rollback of a transaction that fails after renaming it.
TEST_P(LongNames, TheUndoAndTheRollbackGiveTheNameBack) {
  JournalFixture fx;
  FuseDisk disk(GetParam(), fx.dir.path().string(), fx.root);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const std::string name = long_name();
  ASSERT_EQ(name.size(), 304u);
  fx.add_file(name, "the long-named file", "短.pdf");
  fx.add_file("b.pdf", "b", "b2.pdf");
  fx.dir.write("ws/障碍", "a regular file where a folder is expected");
  const std::set<std::string> before = tree(fx.root);
  const std::string failing = fx.store_preview({{name, "", "短.pdf"}, {"b.pdf", "障碍", "b2.pdf"}});
  const std::string renaming = fx.store_preview({{name, "", "短.pdf"}});
  auto guard = fx.lock();
  EXPECT_EQ(execute_preview(guard.db(), fx.workspace_id, failing).message(),
            "整理失败，已恢复先前更改。原因：文件移动失败：" + errno_text(ENOTDIR));
  EXPECT_EQ(tree(fx.root), before);

  Result<TransactionResult> executed = execute_preview(guard.db(), fx.workspace_id, renaming);
  ASSERT_TRUE(executed.ok()) << executed.message();
  EXPECT_EQ(read_file(fx.at("短.pdf")), "the long-named file");
  Result<TransactionResult> undone = undo_transaction(guard.db(), fx.workspace_id);
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(undone->message, "已撤销 1 个文件操作。");
  EXPECT_EQ(tree(fx.root), before);
  EXPECT_EQ(read_file(fx.at(name)), "the long-named file");
}

INSTANTIATE_TEST_SUITE_P(Kinds, LongNames, ::testing::Values(DiskKind::kNtfs, DiskKind::kExfat),
                         [](const auto& info) { return std::string(testing::disk_kind_name(info.param)); });

// A 0600 file of the user's moved onto an NTFS disk mounted for the user (every file there shows
// 0777) and moved back by the undo is 0600 again, the user's; a file of that disk moved onto the
// workspace's own disk gets what a new file of the user's gets (0666 less the umask), not 0777. As
// the user under two umasks, and as root.
TEST(AccessOnADiskWithoutModes, IsGivenBackAndNeverWidened) {
  if (const std::string reason = testing::as_user_skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  struct Case {
    bool as_root;
    mode_t umask;
  } cases[] = {{false, 022}, {false, 077}, {true, 022}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.as_root ? "root" : "the user") + ", umask 0" + std::to_string(c.umask >> 3) +
                 std::to_string(c.umask & 7));
    JournalFixture fx;
    fs::create_directories(fx.at(kDisk));
    give_tree(fx.dir.path(), testing::kUserUid, testing::kUserUid);
    FuseDisk disk(DiskKind::kNtfs, fx.dir.path().string(), fx.at(kDisk),
                  DiskOwner{testing::kUserUid, testing::kUserUid, std::nullopt});
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    fx.add_file("private.pdf", "private bytes", "private.pdf", kDisk);
    fx.add_file(std::string(kDisk) + "/shown.pdf", "bytes from the disk", "shown.pdf", "到");
    ASSERT_EQ(::chown(fx.at("private.pdf").c_str(), testing::kUserUid, testing::kUserUid), 0);
    ASSERT_EQ(::chmod(fx.at("private.pdf").c_str(), 0600), 0);
    ASSERT_EQ(testing::file_mode(fx.at(std::string(kDisk) + "/shown.pdf")), 0777);
    const std::string preview =
        fx.store_preview({{"private.pdf", kDisk, "private.pdf"}, {std::string(kDisk) + "/shown.pdf", "到", "shown.pdf"}});

    // Each step on a connection of its own, as the user or as root, under the case's umask.
    const testing::StepAsUser run(fx.dbPath, c.as_root, c.umask);
    EXPECT_EQ(run([&](Database& db) { return execute_preview(db, fx.workspace_id, preview); }, "整理完成，已更改 2 个文件。"),
              0);
    EXPECT_EQ(read_file(fx.at("到/shown.pdf")), "bytes from the disk");
    EXPECT_EQ(testing::file_mode(fx.at("到/shown.pdf")), static_cast<int>(0666 & ~c.umask));
    EXPECT_EQ(run([&](Database& db) { return undo_transaction(db, fx.workspace_id); }, "已撤销 2 个文件操作。"), 0);
    EXPECT_EQ(read_file(fx.at("private.pdf")), "private bytes");
    EXPECT_EQ(testing::file_mode(fx.at("private.pdf")), 0600);
    struct stat st {};
    ASSERT_EQ(::stat(fx.at("private.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, testing::kUserUid);
    EXPECT_EQ(st.st_gid, testing::kUserUid);
    EXPECT_EQ(read_file(fx.at(std::string(kDisk) + "/shown.pdf")), "bytes from the disk");
  }
}

// A store written before items kept their file's access opens with the column added, empty for
// the items it held; the undo of such an item's copy off a disk without modes then gives no more
// than a new file of the user's (0666 less the umask).
TEST(AccessOnADiskWithoutModes, AnOlderStoresUndoUsesTheUmask) {
  JournalFixture fx;
  fs::create_directories(fx.at(kDisk));
  FuseDisk disk(DiskKind::kNtfs, fx.dir.path().string(), fx.at(kDisk));
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  fx.add_file("private.pdf", "private bytes", "private.pdf", kDisk);
  ASSERT_EQ(::chmod(fx.at("private.pdf").c_str(), 0600), 0);
  {
    const std::string preview = fx.store_preview({{"private.pdf", kDisk, "private.pdf"}});
    auto guard = fx.lock();
    ASSERT_TRUE(execute_preview(guard.db(), fx.workspace_id, preview).ok());
  }
  // The table as an earlier version made and filled it.
  fx.exec(
      "CREATE TABLE old_items(transaction_id TEXT NOT NULL REFERENCES transactions(id),"
      "item_no INTEGER NOT NULL,file_id TEXT NOT NULL,old_path TEXT NOT NULL,new_path TEXT NOT NULL,"
      "sha256 TEXT NOT NULL,analysis_json TEXT,status TEXT NOT NULL,PRIMARY KEY(transaction_id,item_no))");
  fx.exec(
      "INSERT INTO old_items(transaction_id,item_no,file_id,old_path,new_path,sha256,analysis_json,status) "
      "SELECT transaction_id,item_no,file_id,old_path,new_path,sha256,analysis_json,status FROM transaction_items");
  fx.exec("DROP TABLE transaction_items");
  fx.exec("ALTER TABLE old_items RENAME TO transaction_items");
  ASSERT_EQ(fx.scalar("SELECT COUNT(*) FROM pragma_table_info('transaction_items') WHERE name='source_access'"), "0");

  Result<Database> reopened = open_database(fx.dbPath);
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  EXPECT_EQ(fx.rows("SELECT item_no,source_access FROM transaction_items", 2), std::vector<std::string>{"0|NULL"});
  const testing::UmaskGuard umask(027);
  Result<TransactionResult> undone = undo_transaction(*reopened, fx.workspace_id);
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(read_file(fx.at("private.pdf")), "private bytes");
  EXPECT_EQ(testing::file_mode(fx.at("private.pdf")), 0640);
}

}  // namespace
}  // namespace quorvane
