// The move primitives on each kind of disk a user may organise: the test's own temporary folder,
// tmpfs, and the disks users plug in (exFAT, FAT32, NTFS) through their FUSE drivers, besides the
// temporary folder with neither a no-replace rename nor links, as on a driver that has neither, and
// our own user-space disk over a folder, its files numbered by the FUSE library (a link's new name
// gets a number of its own) or by the driver, with and without a no-replace rename.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/errno_text.h"
#include "platform/file_attributes.h"
#include "platform/file_move.h"
#include "platform/folder_handles.h"
#include "platform/move_seams.h"
#include "platform/other_writer.h"
#include "platform/test_mount.h"
#include "platform/unique_fd.h"
#include "support/file_mode.h"
#include "support/fuse_disk.h"
#include "support/passthrough_disk.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::AcrossFileSystems;
using testing::CopyLeaseRefused;
using testing::DiskKind;
using testing::FuseDisk;
using testing::Numbers;
using testing::PassthroughDisk;
using testing::read_file;
using testing::sha256_of;
using testing::TempDir;
using testing::TmpfsMount;
using testing::UmaskGuard;
using testing::WithoutLinks;
using testing::WithoutRenameNoReplace;

enum class Disk {
  kTempFolder,
  kWithoutRenameOrLinks,
  kTmpfs,
  kExfat,
  kFat32,
  kNtfs,
  kLibraryNumbers,           // the FUSE library numbers the files; no no-replace rename
  kLibraryNumbersNoreplace,  // the same with a no-replace rename
  kDriverNumbers,            // the driver's own numbers; no no-replace rename, so links
};

struct DiskCase {
  Disk disk;
  const char* name;
  bool folds_case;     // "CASE.PDF" is taken by "Case.pdf"
  bool reserves;       // a rename there reserves its target first (neither renameat2 nor links)
  bool modes_made_up;  // every file shows the driver's bits, not its own
};

const DiskCase kDisks[] = {
    {Disk::kTempFolder, "temp_folder", false, false, false},
    {Disk::kWithoutRenameOrLinks, "temp_folder_without_renameat2_or_links", false, true, false},
    {Disk::kTmpfs, "tmpfs", false, false, false},
    {Disk::kExfat, "exFAT", true, true, true},
    {Disk::kFat32, "FAT32", true, true, true},
    // On a user-space disk a link's new name is not known for the file it links: without renameat2
    // a rename reserves its target there, whether links are to be had or not.
    {Disk::kNtfs, "NTFS", false, true, true},
    {Disk::kLibraryNumbers, "library_numbered", false, true, true},
    {Disk::kLibraryNumbersNoreplace, "library_numbered_with_renameat2", false, false, true},
    {Disk::kDriverNumbers, "driver_numbered", false, true, true},
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

// A disk of one kind at "disk" (with the folders "a" and "b") beside the plain folder "outside"
// of the test's temporary folder.
struct DiskWorld {
  explicit DiskWorld(const DiskCase& c) {
    fs::create_directories(dir.path() / "outside");
    fs::create_directories(dir.path() / "disk");
    const std::string at = (dir.path() / "disk").string();
    switch (c.disk) {
      case Disk::kTempFolder:
        break;
      case Disk::kWithoutRenameOrLinks:
        no_rename.emplace();
        no_links.emplace();
        break;
      case Disk::kTmpfs:
        tmpfs.emplace(at);
        if (!tmpfs->mounted()) reason = tmpfs->reason();
        break;
      case Disk::kExfat:
      case Disk::kFat32:
      case Disk::kNtfs: {
        const DiskKind kind = c.disk == Disk::kExfat   ? DiskKind::kExfat
                              : c.disk == Disk::kFat32 ? DiskKind::kFat32
                                                       : DiskKind::kNtfs;
        fuse.emplace(kind, dir.path().string(), at);
        if (!fuse->mounted()) reason = fuse->reason();
        break;
      }
      case Disk::kLibraryNumbers:
      case Disk::kLibraryNumbersNoreplace:
      case Disk::kDriverNumbers: {
        testing::PassthroughTerms terms;
        terms.numbers = c.disk == Disk::kDriverNumbers ? Numbers::kDriversOwn : Numbers::kLibrarys;
        terms.noreplace = c.disk == Disk::kLibraryNumbersNoreplace;
        passthrough.emplace((dir.path() / "kept").string(), at, terms);
        if (!passthrough->mounted()) reason = passthrough->reason();
        break;
      }
    }
    if (!reason.empty()) return;
    fs::create_directories(dir.path() / "disk" / "a");
    fs::create_directories(dir.path() / "disk" / "b");
    EXPECT_EQ(open_folder((dir.path() / "outside").string(), outside), 0);
    EXPECT_EQ(open_folder((dir.path() / "disk" / "a").string(), a), 0);
    EXPECT_EQ(open_folder((dir.path() / "disk" / "b").string(), b), 0);
    mounted = tmpfs.has_value() || fuse.has_value() || passthrough.has_value();
  }

  fs::path at(const std::string& relative) const { return dir.path() / relative; }
  std::string write(const std::string& relative, const std::string& content) const {
    return dir.write(relative, content).string();
  }
  // Every entry of "outside" and of the disk, relative to the temporary folder.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const char* top : {"outside", "disk"}) {
      for (const auto& e : fs::recursive_directory_iterator(dir.path() / top)) {
        out.insert(fs::relative(e.path(), dir.path()).string());
      }
    }
    return out;
  }

  TempDir dir;
  std::optional<WithoutRenameNoReplace> no_rename;
  std::optional<WithoutLinks> no_links;
  std::optional<TmpfsMount> tmpfs;
  std::optional<FuseDisk> fuse;
  std::optional<PassthroughDisk> passthrough;
  std::string reason;
  bool mounted = false;
  UniqueFd outside, a, b;  // closed before the disk goes
};

// True when `name` in the open folder `dir` is an empty regular file: a reservation as it is made.
bool is_empty_file(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// The steps a move names, and whether each reservation it made was an empty file as made.
struct Heard {
  std::vector<std::string> steps;
  int reservations = 0;
  int recognised = 0;
  MoveStepNote note(int dir, const std::string& target) {
    return [this, dir, target](std::string_view step) {
      steps.emplace_back(step);
      if (step != "target reserved") return;
      ++reservations;
      recognised += is_empty_file(dir, target);
    };
  }
};

class DiskKinds : public ::testing::TestWithParam<DiskCase> {};

// Within the disk a file is renamed and moved between folders, never onto a taken name (nor, where
// the disk folds case, onto another spelling of one), by the public path move too; nothing but the
// files themselves is left.
TEST_P(DiskKinds, RenamesWithinItNeverReplacing) {
  const DiskCase& c = GetParam();
  DiskWorld w(c);
  if (!w.reason.empty()) GTEST_SKIP() << w.reason;
  w.write("disk/a/x.pdf", "the source");
  w.write("disk/a/taken.pdf", "taken");
  w.write("disk/b/Case.pdf", "case");

  EXPECT_EQ(move_between_folders(w.a.get(), "x.pdf", w.a.get(), "taken.pdf"), EEXIST);
  EXPECT_EQ(move_between_folders(w.a.get(), "x.pdf", w.b.get(), "Case.pdf"), EEXIST);
  EXPECT_EQ(move_file_no_replace_code(w.at("disk/a/x.pdf"), w.at("disk/b/Case.pdf")), EEXIST);
  if (c.folds_case) {
    EXPECT_EQ(move_between_folders(w.a.get(), "x.pdf", w.a.get(), "TAKEN.PDF"), EEXIST);
    EXPECT_EQ(move_between_folders(w.a.get(), "x.pdf", w.b.get(), "case.pdf"), EEXIST);
    EXPECT_EQ(move_file_no_replace_code(w.at("disk/a/x.pdf"), w.at("disk/b/CASE.PDF")), EEXIST);
  }
  EXPECT_EQ(read_file(w.at("disk/a/taken.pdf")), "taken");
  EXPECT_EQ(read_file(w.at("disk/b/Case.pdf")), "case");
  EXPECT_EQ(w.names(), (std::set<std::string>{"disk/a", "disk/b", "disk/a/x.pdf", "disk/a/taken.pdf",
                                              "disk/b/Case.pdf"}));

  Heard renamed;
  ASSERT_EQ(move_between_folders(w.a.get(), "x.pdf", w.a.get(), "renamed.pdf", renamed.note(w.a.get(), "renamed.pdf")),
            0);
  Heard moved;
  ASSERT_EQ(move_between_folders(w.a.get(), "renamed.pdf", w.b.get(), "moved.pdf", moved.note(w.b.get(), "moved.pdf")),
            0);
  for (const Heard* h : {&renamed, &moved}) {
    EXPECT_EQ(h->steps.front(), "source opened");
    EXPECT_EQ(h->reservations, c.reserves ? 1 : 0);
    EXPECT_EQ(h->recognised, h->reservations) << "a reservation not known for one by its bytes";
  }
  ASSERT_EQ(move_file_no_replace_code(w.at("disk/b/moved.pdf"), w.at("disk/a/back.pdf")), 0);
  EXPECT_EQ(read_file(w.at("disk/a/back.pdf")), "the source");
  EXPECT_EQ(read_file(w.at("disk/a/taken.pdf")), "taken");
  EXPECT_EQ(read_file(w.at("disk/b/Case.pdf")), "case");
  EXPECT_EQ(w.names(), (std::set<std::string>{"disk/a", "disk/b", "disk/a/back.pdf", "disk/a/taken.pdf",
                                              "disk/b/Case.pdf"}));
}

// A file copied onto the disk and off it again keeps every byte and its times; neither way
// replaces a taken name (or, where the disk folds case, another spelling of one), and no
// temporary copy, set-aside source or reservation stays. Off a disk that makes its modes up, the
// copy gets no more than a new file of the user's (0666 less the umask); elsewhere its own mode.
TEST_P(DiskKinds, CopiesOntoItAndOffItNeverReplacing) {
  const DiskCase& c = GetParam();
  DiskWorld w(c);
  if (!w.reason.empty()) GTEST_SKIP() << w.reason;
  // Between the disk and the folder beside it a move is a copy; a disk that is that very folder
  // is made to copy by the seam.
  AcrossFileSystems across(!w.mounted);
  EXPECT_TRUE(moves_copy_between(w.outside.get(), w.a.get()));
  const UmaskGuard umask(022);
  std::string content(300 * 1024, '\0');  // more than one buffer
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 1024);
  const std::string source = w.write("outside/in.pdf", content);
  ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
  // Whole even seconds: FAT keeps no finer times.
  const timespec times[2] = {{1600000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  w.write("disk/a/taken.pdf", "taken");

  const std::string sha = sha256_of(content);
  // Each way, the copy's naming at the target and the setting aside of its source each reserve a
  // name on a disk that reserves.
  const int reservations = (c.reserves ? 1 : 0) + (c.disk == Disk::kWithoutRenameOrLinks ? 1 : 0);
  EXPECT_EQ(move_between_folders(w.outside.get(), "in.pdf", w.a.get(), "taken.pdf", {}, sha), EEXIST);
  if (c.folds_case) {
    EXPECT_EQ(move_between_folders(w.outside.get(), "in.pdf", w.a.get(), "TAKEN.pdf", {}, sha), EEXIST);
  }
  EXPECT_EQ(w.names(), (std::set<std::string>{"outside/in.pdf", "disk/a", "disk/b", "disk/a/taken.pdf"}));

  Heard onto;
  ASSERT_EQ(move_between_folders(w.outside.get(), "in.pdf", w.a.get(), "in.pdf", onto.note(w.a.get(), "in.pdf"), sha),
            0);
  EXPECT_EQ(onto.steps.back(), "source removed");
  EXPECT_EQ(onto.reservations, reservations);
  EXPECT_EQ(w.names(), (std::set<std::string>{"disk/a", "disk/b", "disk/a/taken.pdf", "disk/a/in.pdf"}));
  EXPECT_EQ(read_file(w.at("disk/a/in.pdf")), content);
  struct stat on_disk {};
  ASSERT_EQ(::stat(w.at("disk/a/in.pdf").c_str(), &on_disk), 0);
  EXPECT_EQ(on_disk.st_mtim.tv_sec, 1700000000);
  if (!c.modes_made_up) {
    EXPECT_EQ(on_disk.st_mode & 07777, 0640u);
  }

  EXPECT_EQ(move_between_folders(w.a.get(), "in.pdf", w.outside.get(), "in.pdf", {}, sha), 0);
  ASSERT_EQ(move_between_folders(w.outside.get(), "in.pdf", w.b.get(), "back.pdf", {}, sha), 0);
  w.write("outside/taken.pdf", "taken outside");
  EXPECT_EQ(move_between_folders(w.b.get(), "back.pdf", w.outside.get(), "taken.pdf", {}, sha), EEXIST);
  Heard off;
  ASSERT_EQ(move_between_folders(w.b.get(), "back.pdf", w.outside.get(), "out.pdf", off.note(w.outside.get(), "out.pdf"),
                                 sha),
            0);
  EXPECT_EQ(off.reservations, reservations);
  EXPECT_EQ(w.names(), (std::set<std::string>{"outside/out.pdf", "outside/taken.pdf", "disk/a", "disk/b",
                                              "disk/a/taken.pdf"}));
  EXPECT_EQ(read_file(w.at("outside/out.pdf")), content);
  EXPECT_EQ(read_file(w.at("outside/taken.pdf")), "taken outside");
  struct stat off_disk {};
  ASSERT_EQ(::stat(w.at("outside/out.pdf").c_str(), &off_disk), 0);
  EXPECT_EQ(off_disk.st_mtim.tv_sec, 1700000000);
  const mode_t expected = c.modes_made_up ? (on_disk.st_mode & 0666 & ~022) : 0640;
  EXPECT_EQ(off_disk.st_mode & 07777, expected) << "shown on the disk: " << std::oct << (on_disk.st_mode & 07777);
}

INSTANTIATE_TEST_SUITE_P(Each, DiskKinds, ::testing::ValuesIn(kDisks),
                         [](const ::testing::TestParamInfo<DiskCase>& info) { return std::string(info.param.name); });

// Without renameat2 and links, what another program does between the reservation and the rename
// over it is never undone by the move: a file it renamed over the reservation stays (EEXIST), and
// an entry it put at the source name goes back there (the moved file is the one opened, or none).
// No reservation stays.
// Where a rename reserves its target first, a program that opens the name it sees while it is
// reserved and saves into it keeps its save: the move is refused (EEXIST) and the source stays,
// whether that program still holds the file open or has closed it.
TEST_P(DiskKinds, ASaveIntoAReservedNameIsKept) {
  const DiskCase& c = GetParam();
  if (!c.reserves) GTEST_SKIP() << "a rename here reserves nothing";
  for (bool still_open : {true, false}) {
    SCOPED_TRACE(still_open ? "held open" : "closed");
    DiskWorld w(c);
    if (!w.reason.empty()) GTEST_SKIP() << w.reason;
    w.write("disk/a/x.pdf", "the document");
    UniqueFd saver;
    const MoveStepNote save = [&](std::string_view step) {
      if (step != "target reserved") return;
      saver = UniqueFd(::open(w.at("disk/b/y.pdf").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      ASSERT_GE(saver.get(), 0) << errno_text(errno);
      ASSERT_EQ(::write(saver.get(), "their save", 10), 10);
      if (!still_open) saver = UniqueFd();
    };
    EXPECT_EQ(move_between_folders(w.a.get(), "x.pdf", w.b.get(), "y.pdf", save), EEXIST);
    saver = UniqueFd();
    EXPECT_EQ(read_file(w.at("disk/b/y.pdf")), "their save");
    EXPECT_EQ(read_file(w.at("disk/a/x.pdf")), "the document");
  }
}

// A reservation holds no byte, so a disk that is full still renames.
TEST_P(DiskKinds, AFullDiskStillRenames) {
  const DiskCase& c = GetParam();
  // FAT32's driver takes bytes again after it refused some, so only exFAT is filled to the brim.
  if (c.disk != Disk::kExfat) GTEST_SKIP() << "filled only on exFAT";
  DiskWorld w(c);
  if (!w.reason.empty()) GTEST_SKIP() << w.reason;
  w.write("disk/a/x.pdf", "the document");
  {
    const UniqueFd fill(::open(w.at("disk/fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(fill.get(), 0);
    const std::string chunk(1 << 16, 'f');
    // Until the disk takes no more (some drivers answer EPERM instead of ENOSPC).
    for (std::size_t size : {chunk.size(), std::size_t{512}}) {
      while (::write(fill.get(), chunk.data(), size) > 0) {
      }
    }
    ASSERT_LT(::write(fill.get(), chunk.data(), 1), 0);
  }
  EXPECT_EQ(move_between_folders(w.a.get(), "x.pdf", w.b.get(), "y.pdf"), 0);
  EXPECT_EQ(read_file(w.at("disk/b/y.pdf")), "the document");
  EXPECT_FALSE(fs::exists(w.at("disk/a/x.pdf")));
}

// A file with an access ACL is copied onto every disk, whether its driver holds ACLs, refuses them
// or has no such call at all: where the ACL stays behind, the copy's bits grant no more than it did.
TEST_P(DiskKinds, AFileWithAnAclIsCopiedOntoIt) {
  const DiskCase& c = GetParam();
  DiskWorld w(c);
  if (!w.reason.empty()) GTEST_SKIP() << w.reason;
  AcrossFileSystems across(!w.mounted);
  const std::string source = w.write("outside/acl.pdf", "with an ACL");
  ASSERT_EQ(::chmod(source.c_str(), 0664), 0);
  if (testing::set_attribute(source, testing::kAccessAcl, testing::nobody_may_write_acl()) != 0) {
    GTEST_SKIP() << "the test's own folder holds no ACL: " << errno_text(errno);
  }
  EXPECT_EQ(move_between_folders(w.outside.get(), "acl.pdf", w.a.get(), "acl.pdf", {}, sha256_of("with an ACL")), 0);
  EXPECT_EQ(read_file(w.at("disk/a/acl.pdf")), "with an ACL");
  EXPECT_FALSE(fs::exists(source));
}

TEST(RenameOverAReservation, AnotherProgramsFileIsNeverReplaced) {
  const WithoutRenameNoReplace no_rename;
  const WithoutLinks no_links;
  enum class Meddle { kNone, kFileOverTheReservation, kSourceSwapped };
  struct Case {
    const char* name;
    Meddle meddle;
    int answer;
    std::set<std::string> after;
  } cases[] = {
      {"nobody meddles", Meddle::kNone, 0, {"b.pdf"}},
      {"a file renamed over the reservation", Meddle::kFileOverTheReservation, EEXIST, {"a.pdf", "b.pdf"}},
      {"the source name given to another file", Meddle::kSourceSwapped, kMoveSourceReplaced, {"a.pdf", "aside.pdf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string source = dir.write("a.pdf", "the source").string();
    UniqueFd folder;
    ASSERT_EQ(open_folder(dir.path().string(), folder), 0);
    bool was_reservation = false;
    const MoveStepNote meddler = [&](std::string_view step) {
      if (step != "target reserved") return;
      was_reservation = is_empty_file(folder.get(), "b.pdf");
      if (c.meddle == Meddle::kFileOverTheReservation) {
        fs::rename(dir.write("newcomer", "another program's"), dir.path() / "b.pdf");
      } else if (c.meddle == Meddle::kSourceSwapped) {
        fs::rename(source, dir.path() / "aside.pdf");
        dir.write("a.pdf", "another program's");
      }
    };
    EXPECT_EQ(move_between_folders(folder.get(), "a.pdf", folder.get(), "b.pdf", meddler), c.answer);
    EXPECT_TRUE(was_reservation);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, c.after);
    const fs::path kept = c.meddle == Meddle::kNone ? dir.path() / "b.pdf" : dir.path() / (c.meddle == Meddle::kSourceSwapped ? "aside.pdf" : "a.pdf");
    EXPECT_EQ(read_file(kept), "the source");
    if (c.meddle != Meddle::kNone) {
      const fs::path other = dir.path() / (c.meddle == Meddle::kSourceSwapped ? "a.pdf" : "b.pdf");
      EXPECT_EQ(read_file(other), "another program's");
    }
  }
}

// A copy that cannot take a read lease itself (a network disk without an oplock or delegation
// answers EAGAIN, one without leases EINVAL) could never be moved back safely: the move is
// refused before its source is touched, and the copy goes.
TEST(CopyBetweenFileSystems, ACopyWithoutItsOwnLeaseIsRefused) {
  for (const int code : {EAGAIN, EINVAL}) {
    SCOPED_TRACE(code);
    const CopyLeaseRefused refused(code);
    const AcrossFileSystems across;
    TempDir dir;
    fs::create_directories(dir.path() / "to");
    const std::string source = dir.write("from/a.pdf", "source bytes").string();
    struct stat before {};
    ASSERT_EQ(::stat(source.c_str(), &before), 0);
    UniqueFd from, to;
    ASSERT_EQ(open_folder((dir.path() / "from").string(), from), 0);
    ASSERT_EQ(open_folder((dir.path() / "to").string(), to), 0);
    std::vector<std::string> steps;
    const MoveStepNote record = [&](std::string_view step) { steps.emplace_back(step); };
    const int answer = move_between_folders(from.get(), "a.pdf", to.get(), "b.pdf", record, sha256_of("source bytes"));
    EXPECT_EQ(answer, kSourceNotLeasable);
    EXPECT_EQ(move_failure_text(answer), "无法确认没有其他程序正在写入此文件");
    EXPECT_EQ(steps, std::vector<std::string>{"copy created"});
    EXPECT_TRUE(fs::is_empty(dir.path() / "to"));
    EXPECT_EQ(read_file(source), "source bytes");
    struct stat after {};
    ASSERT_EQ(::stat(source.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Neither renamed nor written: its change time is the one it had.
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  }
}

}  // namespace
}  // namespace quorvane
