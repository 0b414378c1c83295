#include "platform/file_move.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>

#include "platform/folder_handles.h"
#include "platform/move_entries.h"
#include "platform/move_seams.h"
#include "platform/other_writer.h"
#include "platform/second_copy.h"
#include "platform/settling_ledger.h"
#include "platform/test_mount.h"
#include "support/as_user.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::AcrossFileSystems;
using testing::as_user_skip_reason;
using testing::kOtherUid;
using testing::kSharedGroup;
using testing::kDesktopUser;
using testing::kUserUid;
using testing::run_as_user;
using testing::Edit;
using testing::edit_file;
using testing::leases_granted;
using testing::WithoutRenameNoReplace;
using testing::WriterAtSetAside;
using testing::read_file;
using testing::sha256_of;
using testing::TempDir;

// Each case runs through the public move and through the link fallback, which most test
// file systems never reach on their own.
struct Mover {
  const char* name;
  int (*move)(const std::string&, const std::string&);
};
const Mover kMovers[] = {
    {"renameat2", move_file_no_replace_code},
    {"link+unlink", move_file_by_link},
};

TEST(MoveFile, MovesIntoAnExistingFolder) {
  for (const Mover& m : kMovers) {
    TempDir dir;
    const fs::path from = dir.write("a.txt", "content");
    fs::create_directory(dir.path() / "sub");
    const fs::path to = dir.path() / "sub" / "b.txt";
    ASSERT_EQ(m.move(from.string(), to.string()), 0) << m.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(from))) << m.name;
    EXPECT_EQ(read_file(to), "content") << m.name;
  }
}

TEST(MoveFile, NeverReplacesATarget) {
  for (const Mover& m : kMovers) {
    TempDir dir;
    const fs::path from = dir.write("a.txt", "source");
    const fs::path taken = dir.write("taken.txt", "target");
    const fs::path dangling = dir.path() / "dangling";
    fs::create_symlink(dir.path() / "nowhere", dangling);
    for (const fs::path& to : {taken, dangling}) {
      EXPECT_EQ(m.move(from.string(), to.string()), EEXIST) << m.name << " " << to;
      EXPECT_EQ(read_file(from), "source") << m.name;
    }
    EXPECT_EQ(read_file(taken), "target") << m.name;
    EXPECT_TRUE(fs::is_symlink(dangling)) << m.name;
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere")) << m.name;
  }
}

TEST(MoveFile, ReportsTheFailingErrno) {
  for (const Mover& m : kMovers) {
    TempDir dir;
    const fs::path from = dir.write("a.txt", "x");
    struct Case {
      fs::path from, to;
      int code;
    } cases[] = {
        {dir.path() / "missing.txt", dir.path() / "b.txt", ENOENT},
        {from, dir.path() / "no-folder" / "b.txt", ENOENT},
        {from, from / "b.txt", ENOTDIR},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(m.move(c.from.string(), c.to.string()), c.code) << m.name << " " << c.to;
    }
    EXPECT_EQ(read_file(from), "x") << m.name;
  }
}

TEST(MoveFile, StatusCarriesTheSystemText) {
  TempDir dir;
  const fs::path from = dir.write("a.txt", "x");
  const fs::path taken = dir.write("b.txt", "y");
  Status exists = move_file_no_replace(from.string(), taken.string());
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.message(), strerror(EEXIST));
  Status missing = move_file_no_replace((dir.path() / "none").string(), taken.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), strerror(ENOENT));
  EXPECT_TRUE(move_file_no_replace(from.string(), (dir.path() / "c.txt").string()).ok());
}


// Two folders of a temporary folder, held open as the transactions hold theirs.
struct Folders {
  Folders() {
    fs::create_directories(dir.path() / "from");
    fs::create_directories(dir.path() / "to");
    EXPECT_EQ(open_folder((dir.path() / "from").string(), from), 0);
    EXPECT_EQ(open_folder((dir.path() / "to").string(), to), 0);
  }
  fs::path at(const std::string& relative) const { return dir.path() / relative; }
  // Every name in both folders.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const char* folder : {"from", "to"}) {
      for (const auto& e : fs::directory_iterator(dir.path() / folder)) {
        out.insert(std::string(folder) + "/" + e.path().filename().string());
      }
    }
    return out;
  }
  TempDir dir;
  UniqueFd from, to;
};

// Within one file system the rename; across two (the seam) the copy: both never replace.
TEST(MoveBetweenFolders, MovesOrRefusesAlikeInBothWays) {
  for (bool across : {false, true}) {
    SCOPED_TRACE(across ? "copy" : "rename");
    AcrossFileSystems seam(across);
    Folders f;
    f.dir.write("from/a.pdf", "source bytes");
    f.dir.write("to/taken.pdf", "someone else's");
    fs::create_symlink(f.at("nowhere"), f.at("to/dangling.pdf"));
    ASSERT_EQ(::chmod(f.at("from/a.pdf").c_str(), 0640), 0);
    const timespec times[2] = {{1000, 5}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.at("from/a.pdf").c_str(), times, 0), 0);

    for (const char* taken : {"taken.pdf", "dangling.pdf"}) {
      EXPECT_EQ(move_between_folders(f.from.get(), "a.pdf", f.to.get(), taken), EEXIST) << taken;
    }
    EXPECT_EQ(move_between_folders(f.from.get(), "none.pdf", f.to.get(), "b.pdf"), ENOENT);
    EXPECT_EQ(f.names(), (std::set<std::string>{"from/a.pdf", "to/taken.pdf", "to/dangling.pdf"}));
    EXPECT_EQ(read_file(f.at("to/taken.pdf")), "someone else's");

    ASSERT_EQ(move_between_folders(f.from.get(), "a.pdf", f.to.get(), "b.pdf"), 0);
    EXPECT_EQ(f.names(), (std::set<std::string>{"to/b.pdf", "to/taken.pdf", "to/dangling.pdf"}));
    EXPECT_EQ(read_file(f.at("to/b.pdf")), "source bytes");
    struct stat st {};
    ASSERT_EQ(::stat(f.at("to/b.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  }
}

// What the copy refuses, and a target that appears while the copy is made: the source stays,
// the newcomer stays, and no copy is left behind.
TEST(CopyBetweenFileSystems, RefusesWithoutLeavingACopy) {
  Folders f;
  const std::string big(3 * 256 * 1024 + 17, 'b');  // more than one buffer
  f.dir.write("from/a.pdf", big);
  fs::create_symlink(f.at("from/a.pdf"), f.at("from/link.pdf"));
  fs::create_directory(f.at("from/folder"));
  EXPECT_EQ(copy_between_file_systems(f.from.get(), "link.pdf", f.to.get(), "b.pdf"), ELOOP);
  EXPECT_EQ(copy_between_file_systems(f.from.get(), "folder", f.to.get(), "b.pdf"), EISDIR);

  std::vector<std::string> steps;
  const MoveStepNote intruder = [&](std::string_view step) {
    steps.emplace_back(step);
    if (step == "copy written") f.dir.write("to/b.pdf", "arrived meanwhile");
  };
  EXPECT_EQ(copy_between_file_systems(f.from.get(), "a.pdf", f.to.get(), "b.pdf", intruder), EEXIST);
  EXPECT_EQ(steps, (std::vector<std::string>{"copy created", "copy written"}));
  EXPECT_EQ(read_file(f.at("to/b.pdf")), "arrived meanwhile");
  EXPECT_EQ(read_file(f.at("from/a.pdf")), big);
  EXPECT_EQ(f.names(), (std::set<std::string>{"from/a.pdf", "from/link.pdf", "from/folder", "to/b.pdf"}));

  steps.clear();
  int temps_seen = 0;
  const MoveStepNote record = [&](std::string_view step) {
    steps.emplace_back(step);
    if (step != "copy written") return;
    for (const auto& e : fs::directory_iterator(f.at("to"))) temps_seen += is_move_temp_name(e.path().filename().string());
  };
  ASSERT_EQ(copy_between_file_systems(f.from.get(), "a.pdf", f.to.get(), "c.pdf", record), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"copy created", "copy written", "copy named", "copy folder synced",
                                             "source set aside", "source removed"}));
  EXPECT_EQ(temps_seen, 1);  // the copy is made under a name the scan passes over
  EXPECT_EQ(read_file(f.at("to/c.pdf")), big);
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.at("from/a.pdf"))));
}

// Another program changing the source at a step of the copy fails the move: the source keeps every
// byte written, and neither the copy nor a target is left.
TEST(CopyBetweenFileSystems, ASourceChangedDuringTheCopyIsNotMoved) {
  const std::string content(256 * 1024 + 17, 's');  // more than one buffer
  struct Case {
    const char* step;
    Edit edit;
    bool hashed;            // the recorded hash is given
    const char* last_step;  // the last step heard before the failure
  } cases[] = {
      {"copy created", Edit::kAppend, true, "copy created"},
      {"copy created", Edit::kAppend, false, "copy created"},  // the look after the copy alone sees it
      {"copy written", Edit::kSameSizeTimesKept, true, "copy folder synced"},  // only the change time tells
      {"copy named", Edit::kAppend, true, "copy folder synced"},
      {"copy folder synced", Edit::kAppend, true, "copy folder synced"},  // right before the removal
      {"copy folder synced", Edit::kSameSizeTimesKept, true, "copy folder synced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.edit == Edit::kAppend ? ", appended" : ", overwritten") +
                 (c.hashed ? ", hashed" : ""));
    Folders f;
    const std::string source = f.dir.write("from/a.pdf", content).string();
    std::string edited;
    std::string last;
    const MoveStepNote writer = [&](std::string_view step) {
      last = step;
      if (step == c.step) edited = edit_file(source, c.edit);
    };
    EXPECT_EQ(copy_between_file_systems(f.from.get(), "a.pdf", f.to.get(), "b.pdf", writer,
                                        c.hashed ? sha256_of(content) : ""),
              kSourceChangedDuringMove);
    EXPECT_EQ(last, c.last_step);
    ASSERT_NE(edited, content);
    EXPECT_EQ(read_file(source), edited);
    EXPECT_EQ(f.names(), std::set<std::string>{"from/a.pdf"});
  }

  // Bytes that are not the recorded ones, though nothing changed during the copy.
  Folders f;
  f.dir.write("from/a.pdf", content);
  EXPECT_EQ(copy_between_file_systems(f.from.get(), "a.pdf", f.to.get(), "b.pdf", {}, sha256_of("recorded")),
            kSourceChangedDuringMove);
  EXPECT_EQ(read_file(f.at("from/a.pdf")), content);
  EXPECT_EQ(f.names(), std::set<std::string>{"from/a.pdf"});
}

// A source that another descriptor holds open for writing is not moved: before the first byte
// when it is open from the start; at the last look when a writer opened it during the copy, whose
// later writes then still reach the file. Once the writer is gone the move goes ahead.
TEST(CopyBetweenFileSystems, ASourceOpenForWritingIsNotMoved) {
  Folders f;
  const std::string source = f.dir.write("from/a.pdf", "source bytes").string();
  if (!leases_granted(source)) {
    GTEST_SKIP() << "this file system grants no leases, by which a writer is seen";
  }
  std::vector<std::string> steps;
  const MoveStepNote record = [&](std::string_view step) { steps.emplace_back(step); };
  {
    const UniqueFd writer(::open(source.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(writer.get(), 0);
    EXPECT_EQ(copy_between_file_systems(f.from.get(), "a.pdf", f.to.get(), "b.pdf", record, sha256_of("source bytes")),
              kSourceOpenForWriting);
    EXPECT_TRUE(steps.empty());  // no copy was even created
    EXPECT_EQ(f.names(), std::set<std::string>{"from/a.pdf"});
  }

  UniqueFd late;
  const MoveStepNote opener = [&](std::string_view step) {
    if (step == "copy written") late = UniqueFd(::open(source.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  };
  EXPECT_EQ(copy_between_file_systems(f.from.get(), "a.pdf", f.to.get(), "b.pdf", opener, sha256_of("source bytes")),
            kSourceOpenForWriting);
  ASSERT_GE(late.get(), 0);
  EXPECT_EQ(f.names(), std::set<std::string>{"from/a.pdf"});
  ASSERT_EQ(::write(late.get(), " and more", 9), 9);
  late.reset();
  EXPECT_EQ(read_file(source), "source bytes and more");

  EXPECT_EQ(copy_between_file_systems(f.from.get(), "a.pdf", f.to.get(), "b.pdf", {}, sha256_of("source bytes and more")),
            0);
  EXPECT_EQ(f.names(), std::set<std::string>{"to/b.pdf"});
  EXPECT_EQ(read_file(f.at("to/b.pdf")), "source bytes and more");
}

// A writer's open found the source right before it was set aside, and another program put a new
// file at its name meanwhile: the move goes on (the copy is the file), the other program's file
// stays, and the source, with the bytes written, is settled to the free name the folder's rule
// gives (asked again while the one given is taken by then); with no free name to be had it keeps
// its private name, beside the copy.
TEST(CopyBetweenFileSystems, ASourceWhoseNameWasTakenGoesToAFreeName) {
  struct Case {
    const char* name;
    bool rule;                        // a spare-name rule is given at all
    std::vector<std::string> spares;  // its answers, in turn (then none)
    bool first_taken;                 // its first answer is taken by the time it is used
    const char* kept;                 // where the source ends up; null: under its private name
  } cases[] = {
      {"a free name", true, {"a_2.pdf"}, false, "a_2.pdf"},
      {"the first free name taken by then", true, {"a_2.pdf", "a_3.pdf"}, true, "a_3.pdf"},
      {"no free name", true, {""}, false, nullptr},
      {"no rule", false, {}, false, nullptr},
  };
  const std::string before = "source bytes";
  const std::string written = " and a late save";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    const std::string source = f.dir.write("from/a.pdf", before).string();
    if (!leases_granted(source)) {
      GTEST_SKIP() << "this file system grants no leases, by which a writer is seen";
    }
    if (c.first_taken) f.dir.write("from/" + c.spares[0], "taken by then");
    std::vector<std::string> asked;
    const SpareName spare = [&](const std::string& taken) {
      asked.push_back(taken);
      return asked.size() <= c.spares.size() ? c.spares[asked.size() - 1] : std::string();
    };
    std::optional<WriterAtSetAside> writer;
    const MoveStepNote intruder = [&](std::string_view step) {
      if (step != "source set aside") return;
      writer.emplace(f.from.get(), written);
      f.dir.write("from/a.pdf", "another program's file");
    };
    CopyTerms terms;
    terms.spare_name = c.rule ? spare : SpareName();
    EXPECT_EQ(copy_between_file_systems(f.from.get(), "a.pdf", f.to.get(), "b.pdf", intruder, sha256_of(before), terms),
              0);
    ASSERT_TRUE(writer.has_value());
    EXPECT_TRUE(writer->started());
    EXPECT_TRUE(writer->finish());
    EXPECT_EQ(asked, std::vector<std::string>(c.spares.size(), "a.pdf"));

    EXPECT_EQ(read_file(f.at("from/a.pdf")), "another program's file");
    EXPECT_EQ(read_file(f.at("to/b.pdf")), before);
    const std::vector<std::string> aside = set_aside_names(f.from.get());
    const std::string kept = c.kept != nullptr ? c.kept : aside.size() == 1 ? aside[0] : "";
    EXPECT_EQ(aside.size(), c.kept != nullptr ? 0u : 1u);
    EXPECT_EQ(read_file(f.at("from/" + kept)), before + written);
    std::set<std::string> expected{"from/a.pdf", "from/" + kept, "to/b.pdf"};
    if (c.first_taken) {
      expected.insert("from/" + c.spares[0]);
      EXPECT_EQ(read_file(f.at("from/" + c.spares[0])), "taken by then");
    }
    EXPECT_EQ(f.names(), expected);
  }
}

// A writer's open that breaks the move's lease while the move is still in its last step (asleep
// there, as on a frozen disk: here in the step's note) gets through at once, not after the
// system's lease-break time, and the move goes on; what the writer saved is the settling's, which
// gives the source its name back with the save in it.
TEST(CopyBetweenFileSystems, AWriterThatBreaksTheLeaseInTheLastStepIsLetThroughAtOnce) {
  Folders f;
  const std::string before = "source bytes";
  const std::string written = " and a save";
  if (!leases_granted(f.dir.write("from/a.pdf", before).string())) {
    GTEST_SKIP() << "this file system grants no leases, by which a writer is seen";
  }
  testing::SettlingLedger settler;
  CopyTerms terms;
  terms.ledger = &settler.ledger();
  std::optional<WriterAtSetAside> writer;
  bool through = false;
  const MoveStepNote asleep = [&](std::string_view step) {
    if (step != "source set aside") return;
    writer.emplace(f.from.get(), written);
    // The system would hold the open for its lease-break time (45 s unless set otherwise).
    through = writer->started() && writer->ended_within(std::chrono::seconds(10));
  };
  EXPECT_EQ(copy_between_file_systems(f.from.get(), "a.pdf", f.to.get(), "b.pdf", asleep, sha256_of(before), terms), 0);
  ASSERT_TRUE(writer.has_value());
  EXPECT_TRUE(through);
  EXPECT_TRUE(writer->finish());
  EXPECT_EQ(settler.settle(f.from.get(), "a.pdf", {}, sha256_of(before)), std::vector<std::string>{"a.pdf"});
  EXPECT_EQ(read_file(f.at("from/a.pdf")), before + written);
  EXPECT_EQ(read_file(f.at("to/b.pdf")), before);
  EXPECT_EQ(f.names(), (std::set<std::string>{"from/a.pdf", "to/b.pdf"}));
}

// However many files move, no descriptor stays open for any of them: under the desktop's usual
// limit of 1024 descriptors, 2,000 sources wait on their disk for their settling, and a save that
// reaches each of a sample of them after every move is over is given back when they settle.
TEST(CopyBetweenFileSystems, NoDescriptorIsKeptForAMovedFile) {
  Folders f;
  if (!leases_granted(f.dir.write("from/probe.pdf", "probe").string())) {
    GTEST_SKIP() << "this file system grants no leases, by which a writer is seen";
  }
  fs::remove(f.at("from/probe.pdf"));
  constexpr int kFiles = 2000;
  constexpr int kSampled = 12;
  const auto content = [](int i) { return "bytes of file " + std::to_string(i); };
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit limit{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    AcrossFileSystems seam;
    testing::SettlingLedger settler;
    CopyTerms terms;
    terms.ledger = &settler.ledger();
    const auto open_before = open_descriptors();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = std::to_string(i) + ".pdf";
      f.dir.write("from/" + name, content(i));
      if (copy_between_file_systems(f.from.get(), name, f.to.get(), name, {}, sha256_of(content(i)), terms) != 0) {
        ::_exit(3);
      }
    }
    if (open_descriptors() != open_before || settler.left() != kFiles) ::_exit(4);
    // Saves that reach sampled sources, through the names they were set aside under.
    const std::vector<std::string> aside = set_aside_names(f.from.get());
    if (aside.size() != kFiles) ::_exit(5);
    for (int k = 0; k < kSampled; ++k) {
      const UniqueFd late(::openat(f.from.get(), aside[k * (kFiles / kSampled)].c_str(), O_WRONLY | O_APPEND));
      if (late.get() < 0 || ::write(late.get(), " saved late", 11) != 11) ::_exit(6);
    }
    const std::vector<std::string> given = settler.settle(f.from.get(), "");
    ::_exit(given.size() == kSampled ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  int kept = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = std::to_string(i) + ".pdf";
    EXPECT_EQ(read_file(f.at("to/" + name)), content(i)) << name;
    if (fs::exists(f.at("from/" + name))) {
      ++kept;
      EXPECT_EQ(read_file(f.at("from/" + name)), content(i) + " saved late") << name;
    }
  }
  EXPECT_EQ(kept, kSampled);
  EXPECT_TRUE(set_aside_names(f.from.get()).empty());
}

// As a normal user (a forked child at uid 4242, also in group 5000), only a file of the user's
// own is copied: another user's file is refused before a byte, since its writers cannot be seen,
// and a write made while the move was tried or right after it is found in the source. The copy
// keeps the group the user belongs to; made by root, the owner too.
TEST(CopyBetweenFileSystems, OnlyAFileWhoseWritersCanBeSeenIsCopied) {
  if (const std::string reason = as_user_skip_reason(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  enum class Writer { kNone, kHoldingIt, kOpeningAtCopyNamed };
  struct Case {
    const char* name;
    bool as_root;
    uid_t owner;
    Writer writer;
    int answer;
  } cases[] = {
      {"another user's file", false, kOtherUid, Writer::kNone, kSourceNotLeasable},
      {"another user's file held open for writing", false, kOtherUid, Writer::kHoldingIt, kSourceNotLeasable},
      {"another user's file opened at copy named", false, kOtherUid, Writer::kOpeningAtCopyNamed, kSourceNotLeasable},
      {"the user's own file", false, kUserUid, Writer::kNone, 0},
      {"the user's own file opened at copy named", false, kUserUid, Writer::kOpeningAtCopyNamed, kSourceOpenForWriting},
      {"another user's file, moved by root", true, kOtherUid, Writer::kNone, 0},
  };
  const std::string before = "source bytes";
  const std::string written = " and more";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    ASSERT_EQ(::chmod(f.dir.path().c_str(), 0755), 0);
    for (const char* folder : {"from", "to"}) ASSERT_EQ(::chown(f.at(folder).c_str(), kUserUid, kUserUid), 0);
    const std::string source = f.dir.write("from/a.pdf", before).string();
    ASSERT_EQ(::chown(source.c_str(), c.owner, kSharedGroup), 0);
    ASSERT_EQ(::chmod(source.c_str(), 0664), 0);
    UniqueFd held;
    if (c.writer == Writer::kHoldingIt) held = UniqueFd(::open(source.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));

    const auto move = [&]() -> int {
      // The user's own editor opens the file at "copy named", or right after the move when that
      // step never came, and writes once.
      UniqueFd late;
      const auto open_late = [&] { late = UniqueFd(::open(source.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)); };
      const MoveStepNote opener = [&](std::string_view step) {
        if (c.writer == Writer::kOpeningAtCopyNamed && step == "copy named") open_late();
      };
      const int answer = copy_between_file_systems(f.from.get(), "a.pdf", f.to.get(), "b.pdf", opener, sha256_of(before));
      if (c.writer == Writer::kOpeningAtCopyNamed) {
        if (late.get() < 0) open_late();
        if (::write(late.get(), written.data(), written.size()) != static_cast<ssize_t>(written.size())) return 1000;
      }
      return answer;
    };
    const std::optional<int> answer = c.as_root ? move() : run_as_user(kDesktopUser, move);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.answer);
    if (c.writer == Writer::kHoldingIt) {
      ASSERT_EQ(::write(held.get(), written.data(), written.size()), static_cast<ssize_t>(written.size()));
    }
    if (c.answer != 0) {
      EXPECT_EQ(f.names(), std::set<std::string>{"from/a.pdf"});
      EXPECT_EQ(read_file(source), c.writer == Writer::kNone ? before : before + written);
      continue;
    }
    EXPECT_EQ(f.names(), std::set<std::string>{"to/b.pdf"});
    EXPECT_EQ(read_file(f.at("to/b.pdf")), before);
    struct stat st {};
    ASSERT_EQ(::stat(f.at("to/b.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.as_root ? kOtherUid : kUserUid);
    EXPECT_EQ(st.st_gid, kSharedGroup);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
  }
}

// What another process may put at a source name in the file's place.
struct Intruder {
  const char* name;
  void (*make)(const fs::path& at, const fs::path& outside);
  int refused;  // the answer when it is there before the move opens the source
  fs::file_type type;
};
const Intruder kIntruders[] = {
    {"a link to a file outside", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
     ELOOP, fs::file_type::symlink},
    {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, EINVAL,
     fs::file_type::fifo},
    {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, EISDIR,
     fs::file_type::directory},
};

// The file put aside and an intruder put at its name, before the move opens the source or between
// the opening and the rename (or link): the move refuses it, or moves it back, by either way of
// moving; the file, the intruder and the link's target stay as they were.
TEST(MoveBetweenFolders, MovesOnlyTheRegularFileItOpened) {
  for (bool by_link : {false, true}) {
    WithoutRenameNoReplace seam(by_link);
    for (const Intruder& in : kIntruders) {
      for (bool after_opening : {false, true}) {
        SCOPED_TRACE(std::string(in.name) + (after_opening ? ", after the opening" : ", before the opening") +
                     (by_link ? ", by link" : ", by rename"));
        Folders f;
        f.dir.write("from/a.pdf", "the file");
        f.dir.write("outside.pdf", "outside");
        const auto swap_in = [&] {
          fs::rename(f.at("from/a.pdf"), f.at("aside.pdf"));
          in.make(f.at("from/a.pdf"), f.at("outside.pdf"));
        };
        if (!after_opening) swap_in();
        std::vector<std::string> steps;
        const MoveStepNote note = [&](std::string_view step) {
          steps.emplace_back(step);
          if (after_opening && step == "source opened") swap_in();
        };
        // After the opening, the source name is looked at again right before the rename.
        const int expected = !after_opening ? in.refused : kMoveSourceReplaced;
        EXPECT_EQ(move_between_folders(f.from.get(), "a.pdf", f.to.get(), "b.pdf", note), expected);
        EXPECT_EQ(steps, after_opening ? std::vector<std::string>{"source opened"} : std::vector<std::string>{});
        EXPECT_EQ(f.names(), (std::set<std::string>{"from/a.pdf"}));
        EXPECT_EQ(fs::symlink_status(f.at("from/a.pdf")).type(), in.type);
        EXPECT_EQ(read_file(f.at("aside.pdf")), "the file");
        EXPECT_EQ(read_file(f.at("outside.pdf")), "outside");
      }
    }
  }
}

// A second name of a file goes only while the kept name is another name of it with the recorded
// content: then the file stays under the kept name alone; otherwise both stay as they were.
TEST(RemoveSecondCopy, RemovesAHardLinkOnlyOfTheRecordedContent) {
  struct Case {
    const char* name;
    const char* recorded;
    int answer;
  } cases[] = {
      {"the recorded content", "the file", 0},
      {"other content", "what was recorded", kKeptNameNotSeparate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    f.dir.write("from/a.pdf", "the file");
    ASSERT_EQ(::link(f.at("from/a.pdf").c_str(), f.at("to/b.pdf").c_str()), 0);
    EXPECT_EQ(remove_second_copy(f.to.get(), "b.pdf", sha256_of(c.recorded), f.from.get(), "a.pdf"), c.answer);
    const std::set<std::string> left = c.answer == 0 ? std::set<std::string>{"from/a.pdf"}
                                                     : std::set<std::string>{"from/a.pdf", "to/b.pdf"};
    EXPECT_EQ(f.names(), left);
    EXPECT_EQ(read_file(f.at("from/a.pdf")), "the file");
    struct stat st {};
    ASSERT_EQ(::stat(f.at("from/a.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, c.answer == 0 ? 1u : 2u);
  }
}

// The folder "from" mounted a second time on "to": "to/a.pdf" is the very entry "from/a.pdf", not
// a second name of the file, even where the file has a further name elsewhere. Its removal is
// refused and every name stays, whoever runs it.
TEST(RemoveSecondCopy, KeepsAnEntrySpeltTwoWays) {
  for (bool as_root : {true, false}) {
    for (bool further_name : {false, true}) {
      SCOPED_TRACE(std::string(as_root ? "as root" : "as a normal user") + (further_name ? ", a further name" : ""));
      Folders f;
      f.dir.write("from/a.pdf", "the file");
      if (further_name) {
        ASSERT_EQ(::link(f.at("from/a.pdf").c_str(), f.at("elsewhere.pdf").c_str()), 0);
      }
      testing::BindMount twice(f.at("from").string(), f.at("to").string());
      if (!twice.mounted()) {
        GTEST_SKIP() << twice.reason();
      }
      if (!as_root) {
        if (const std::string reason = as_user_skip_reason(); !reason.empty()) {
          GTEST_SKIP() << reason;
        }
        ASSERT_EQ(::chmod(f.dir.path().c_str(), 0755), 0);
        for (const char* name : {"from", "from/a.pdf"}) ASSERT_EQ(::chown(f.at(name).c_str(), kUserUid, kUserUid), 0);
      }
      const auto remove = [&] {
        UniqueFd to;
        if (open_folder(f.at("to").string(), to) != 0) return 1000;
        return remove_second_copy(to.get(), "a.pdf", sha256_of("the file"), f.from.get(), "a.pdf");
      };
      const std::optional<int> answer = as_root ? remove() : run_as_user(kDesktopUser, remove);
      EXPECT_EQ(answer, std::optional<int>(kKeptNameNotSeparate));
      EXPECT_EQ(f.names(), (std::set<std::string>{"from/a.pdf", "to/a.pdf"}));
      EXPECT_EQ(read_file(f.at("from/a.pdf")), "the file");
      struct stat st {};
      ASSERT_EQ(::stat(f.at("from/a.pdf").c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, further_name ? 2u : 1u);
    }
  }
}

// An entry of ours goes only while its name is still that entry: the identity recorded once it was
// made, or, never identified, an empty file of ours. The user's files, whatever their names, a
// file put at the name since, a folder and a link stay.
TEST(RemoveOwnEntry, OnlyWhileTheNameIsStillTheEntryMade) {
  Folders f;
  auto identity = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat(f.at("to/" + name).c_str(), &st), 0) << name;
    return EntryIdentity{st.st_dev, st.st_ino};
  };
  f.dir.write("to/.quorvane-move-0123456789abcdef", "a copy cut off");
  const EntryIdentity ours = identity(".quorvane-move-0123456789abcdef");
  f.dir.write("to/.quorvane-move-fedcba9876543210", "the user's own");
  const EntryIdentity replaced = identity(".quorvane-move-fedcba9876543210");
  fs::rename(f.dir.write("to/newcomer", "put there since"), f.at("to/.quorvane-move-fedcba9876543210"));
  f.dir.write("to/unidentified-empty", "");
  f.dir.write("to/unidentified-full", "bytes");
  f.dir.write("from/kept.pdf", "pointed to");
  fs::create_directory(f.at("to/folder"));
  fs::create_symlink(f.at("from/kept.pdf"), f.at("to/link"));
  struct Case {
    const char* name;
    const EntryIdentity* id;
    int answer;
  } cases[] = {
      {".quorvane-move-0123456789abcdef", &ours, 0},
      {".quorvane-move-fedcba9876543210", &replaced, EEXIST},
      {"unidentified-empty", nullptr, 0},
      {"unidentified-full", nullptr, EEXIST},
      {"folder", nullptr, EEXIST},
      {"link", nullptr, EEXIST},
      {"never-made", nullptr, 0},
  };
  const auto recorded = [](const EntryIdentity* id) {
    OwnEntry entry;
    if (id != nullptr) entry.identity = *id;
    return entry;
  };
  for (const Case& c : cases) EXPECT_EQ(remove_own_entry(f.to.get(), c.name, recorded(c.id)), c.answer) << c.name;
  // A reservation another program has saved into since is that program's now.
  f.dir.write("to/reserved", "");
  const EntryIdentity reserved = identity("reserved");
  f.dir.write("to/reserved", "their save");
  EXPECT_EQ(remove_own_entry(f.to.get(), "reserved", recorded(&reserved), true), EEXIST);
  EXPECT_EQ(read_file(f.at("to/reserved")), "their save");
  EXPECT_EQ(f.names(), (std::set<std::string>{"from/kept.pdf", "to/.quorvane-move-fedcba9876543210", "to/folder",
                                              "to/link", "to/reserved", "to/unidentified-full"}));
  EXPECT_EQ(read_file(f.at("to/.quorvane-move-fedcba9876543210")), "put there since");
  EXPECT_EQ(read_file(f.at("from/kept.pdf")), "pointed to");
}

TEST(MoveTempName, OnlyTheCopysOwnForm) {
  struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {".quorvane-move-0123456789abcdef", true},
      {".quorvane-move-0123456789ABCDEF", false},
      {".quorvane-move-0123456789abcde", false},
      {".quorvane-move-0123456789abcdef0", false},
      {".quorvane-move-0123456789abcdeg", false},
      {"quorvane-move-0123456789abcdef", false},
      {".quorvane-move-0123456789abcdef.pdf", false},
      {"report.pdf", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_move_temp_name(c.name), c.temp) << c.name;
}

}  // namespace
}  // namespace quorvane
