// Another program saving a file at random instants around the last step of its move onto another
// file system: an editor's atomic save (a new version renamed over the file) or an in-place write
// (open, append, close). Whatever it was told was saved is found afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/file_move.h"
#include "platform/folder_handles.h"
#include "platform/other_writer.h"
#include "platform/test_mount.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::leases_granted;
using testing::read_file;
using testing::sha256_of;
using testing::TempDir;
using testing::TmpfsMount;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kTrials = 200;  // each fork of an instrumented process costs more
#else
constexpr int kTrials = 500;
#endif

enum class Save { kRenameOver, kAppendInPlace };

constexpr std::string_view kOriginal = "the version being moved\n";
constexpr std::string_view kSaved = "the version another program saved\n";
constexpr std::string_view kAppended = "a line another program appended\n";

// What the test and the saving process share, trial by trial: when the last step began and when
// it set the source aside, how long after its beginning to save, and whether the save was
// reported done.
struct Race {
  std::atomic<int> armed{-1};  // the trial whose source is written
  std::atomic<int> ready{-1};  // the trial the saver is ready for
  std::atomic<int> over{-1};   // the trial whose move has returned: a save not begun by then is not made
  std::atomic<int> done{-1};   // the trial the saver has finished
  std::atomic<int> quit{0};
  std::atomic<long long> started_ns{-1};
  std::atomic<long long> aside_ns{-1};
  std::atomic<long long> delay_ns{0};
  std::atomic<long long> acted_ns{-1};
  std::atomic<int> saved{0};
};

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The saving process, one for every trial, so that it is warm and spinning when the last step
// begins: it waits for that, then for its delay, and saves.
[[noreturn]] void save_at_random(Race& race, Save save, const std::string& from) {
  // Spinning on, it must not outlive a test that ended on a fault.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string staged = from + "/.staged";
  const std::string target = from + "/a.pdf";
  for (int trial = 0;; ++trial) {
    while (race.armed.load() < trial) {
      if (race.quit.load() != 0) ::_exit(0);
    }
    if (save == Save::kRenameOver) {
      const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, kSaved.data(), kSaved.size()) != static_cast<ssize_t>(kSaved.size())) ::_exit(2);
      ::close(fd);
    }
    race.ready.store(trial);
    while (race.started_ns.load() < 0 && race.over.load() < trial) {
    }
    if (race.started_ns.load() >= 0) {
      const long long at = race.started_ns.load() + race.delay_ns.load();
      while (now_ns() < at) {
      }
      race.acted_ns.store(now_ns());
      if (save == Save::kRenameOver) {
        race.saved.store(::rename(staged.c_str(), target.c_str()) == 0 ? 1 : 0);
      } else {
        const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
          const bool written = ::write(fd, kAppended.data(), kAppended.size()) == static_cast<ssize_t>(kAppended.size());
          race.saved.store(written ? 1 : 0);
          ::close(fd);
        }
      }
    }
    race.done.store(trial);
  }
}

// Two folders on a tmpfs where the test may mount one (its syncs cost nothing), else in the
// temporary folder.
struct RaceFolders {
  RaceFolders() {
    fs::create_directories(dir.path() / "m");
    mount.emplace((dir.path() / "m").string());
    fs::create_directories(from_path());
    fs::create_directories(dir.path() / "m" / "to");
    EXPECT_EQ(open_folder(from_path(), from), 0);
    EXPECT_EQ(open_folder((dir.path() / "m" / "to").string(), to), 0);
  }
  std::string from_path() const { return (dir.path() / "m" / "from").string(); }
  std::string at(const std::string& relative) const { return (dir.path() / "m" / relative).string(); }
  // Every name in both folders.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const char* folder : {"from", "to"}) {
      for (const auto& e : fs::directory_iterator(dir.path() / "m" / folder)) {
        out.push_back(std::string(folder) + "/" + e.path().filename().string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void clear() const {
    for (const std::string& name : names()) ::unlink(at(name).c_str());
  }

  TempDir dir;
  std::optional<TmpfsMount> mount;  // unmounted before the folder goes
  UniqueFd from, to;
};

class LastStepRace : public ::testing::TestWithParam<Save> {};

TEST_P(LastStepRace, NothingSavedIsLost) {
  const Save save = GetParam();
  RaceFolders f;
  f.dir.write("m/from/a.pdf", kOriginal);
  if (!leases_granted(f.at("from/a.pdf"))) {
    GTEST_SKIP() << "this file system grants no leases, without which no file is moved";
  }
  const std::string expected = sha256_of(kOriginal);
  // The last step's length here, undisturbed (the median of a few). Half of the saves fall from
  // its start to 20 µs past the setting aside of the source, where a save meets the name about to
  // go; the others from its start to a quarter of its length past its end.
  std::vector<long long> step_ns, aside_ns;
  for (int i = 0; i < 21; ++i) {
    f.clear();
    f.dir.write("m/from/a.pdf", kOriginal);
    long long started = 0, aside = 0;
    const MoveStepNote note = [&](std::string_view step) {
      if (step == "copy folder synced") started = now_ns();
      if (step == "source set aside") aside = now_ns();
    };
    ASSERT_EQ(copy_between_file_systems(f.from.get(), "a.pdf", f.to.get(), "b.pdf", note, expected), 0);
    aside_ns.push_back(aside - started);
    step_ns.push_back(now_ns() - started);
  }
  std::sort(step_ns.begin(), step_ns.end());
  std::sort(aside_ns.begin(), aside_ns.end());
  const long long step = step_ns[step_ns.size() / 2];
  const long long aside = aside_ns[aside_ns.size() / 2];
  const long long spreads_ns[2] = {aside + 20000, step + step / 4};

  void* shared = ::mmap(nullptr, sizeof(Race), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  Race* race = new (shared) Race;
  const pid_t saver = ::fork();
  if (saver == 0) save_at_random(*race, save, f.from_path());
  ASSERT_GT(saver, 0);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int saved = 0, moved = 0, refused = 0, lost = 0, left = 0, before_aside = 0, during = 0, after = 0;
  // Waits, spinning, until the saver has reached `trial` in `stage`; false when it ended instead.
  const auto saver_reached = [saver](const std::atomic<int>& stage, int trial) {
    for (long spins = 1; stage.load() < trial; ++spins) {
      int status = 0;
      if (spins % (1 << 16) == 0 && ::waitpid(saver, &status, WNOHANG) == saver) return false;
    }
    return true;
  };
  const MoveStepNote note = [race](std::string_view step) {
    if (step == "copy folder synced") race->started_ns.store(now_ns());
    if (step == "source set aside") race->aside_ns.store(now_ns());
  };
  for (int trial = 0; trial < kTrials; ++trial) {
    f.clear();
    f.dir.write("m/from/a.pdf", kOriginal);
    race->started_ns.store(-1);
    race->aside_ns.store(-1);
    race->acted_ns.store(-1);
    race->saved.store(0);
    race->delay_ns.store(std::uniform_int_distribution<long long>(0, spreads_ns[trial % 2])(random));
    race->armed.store(trial);
    ASSERT_TRUE(saver_reached(race->ready, trial));
    const int answer = copy_between_file_systems(f.from.get(), "a.pdf", f.to.get(), "b.pdf", note, expected);
    const long long returned = now_ns();
    race->over.store(trial);
    ASSERT_TRUE(saver_reached(race->done, trial));
    if (race->aside_ns.load() < 0) race->aside_ns.store(returned);

    const std::string at_source = read_file(f.at("from/a.pdf"));
    const std::string at_target = read_file(f.at("to/b.pdf"));
    const std::string_view bytes = save == Save::kRenameOver ? kSaved : kAppended;
    const bool found = at_source.find(bytes) != std::string::npos || at_target.find(bytes) != std::string::npos;
    // Where the save fell: before the source's setting aside was done, between that and the move's
    // end, after it.
    if (race->saved.load() != 0) {
      const long long acted = race->acted_ns.load();
      (acted < race->aside_ns.load() ? before_aside : acted < returned ? during : after) += 1;
    }
    saved += race->saved.load();
    moved += answer == 0;
    refused += answer != 0;
    if (race->saved.load() != 0 && !found) {
      ++lost;
      ADD_FAILURE() << "trial " << trial << ": saved " << race->acted_ns.load() - race->started_ns.load()
                    << " ns after the last step began (it takes " << step << " ns), the move answered " << answer
                    << ", and the save is gone";
    }
    // The version being moved is lost only where a save replaced it.
    if (save == Save::kAppendInPlace) {
      EXPECT_TRUE(at_source.starts_with(kOriginal) || at_target == kOriginal) << "trial " << trial;
    }
    for (const std::string& name : f.names()) left += is_move_temp_name(fs::path(name).filename().string());
  }
  race->quit.store(1);
  int status = 0;
  EXPECT_EQ(::waitpid(saver, &status, 0), saver);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::munmap(shared, sizeof(Race));
  std::printf(
      "last step (%lld ns, set aside after %lld ns) raced by %s: %d trials, saves reported %d (%d before the source "
      "was set aside, %d after it while the move ran, %d after the move), moved %d, refused %d, lost %d\n",
      step, aside, save == Save::kRenameOver ? "atomic saves" : "in-place writers", kTrials,
      saved, before_aside, during, after, moved, refused, lost);
  RecordProperty("trials", kTrials);
  RecordProperty("saved", saved);
  RecordProperty("moved", moved);
  RecordProperty("refused", refused);
  RecordProperty("lost", lost);
  RecordProperty("during", during);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(left, 0);  // no temporary copy and no set-aside source stays behind
}

INSTANTIATE_TEST_SUITE_P(Saves, LastStepRace, ::testing::Values(Save::kRenameOver, Save::kAppendInPlace),
                         [](const ::testing::TestParamInfo<Save>& info) {
                           return std::string(info.param == Save::kRenameOver ? "atomic_save" : "in_place_write");
                         });

}  // namespace
}  // namespace quorvane
