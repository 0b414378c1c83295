// Another program saving a file at random instants around the last step of its move onto another
// file system: an editor's atomic save (a new version renamed over the file) or an in-place write
// (open, append, close). Whatever it was told was saved is found afterwards, also where a listener
// that holds opens for a permission check, as an on-access scanner does, keeps the writer's open
// waiting after it has found the file, and where the open sleeps on a disk frozen for a snapshot
// until after the source is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/errno_text.h"
#include "platform/file_move.h"
#include "platform/folder_handles.h"
#include "platform/move_entries.h"
#include "platform/other_writer.h"
#include "platform/settling_ledger.h"
#include "platform/test_mount.h"
#include "support/as_user.h"
#include "support/ext4_disk.h"
#include "support/open_delayer.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::as_user_skip_reason;
using testing::Ext4Disk;
using testing::FrozenDisk;
using testing::kDesktopUser;
using testing::kUserUid;
using testing::leases_granted;
using testing::OpenDelayer;
using testing::read_file;
using testing::run_as_user;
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

// What the race found; kept in shared memory, since a mover run as another user works in a child
// process, which cannot report through the test's own assertions.
struct Figures {
  long long step_ns = 0;   // the last step's length, undisturbed
  long long aside_ns = 0;  // from its beginning to the source's setting aside
  int trials = 0, saved = 0, before_aside = 0, during = 0, after = 0, moved = 0, refused = 0, lost = 0;
  int original_gone = 0;   // in-place writes after which the version being moved was found nowhere
  int left = 0;            // temporary copies and set-aside sources left behind
  char trouble[200] = {};  // why the race could not be run to its end, else empty
  char losses[1200] = {};  // the first losses, one line each
};

// What the test and the saving process share, trial by trial: when the last step began and when
// it set the source aside, how long after its beginning to save, and whether the save was
// reported done.
struct Race {
  std::atomic<int> armed{-1};  // the trial whose source is written
  std::atomic<int> ready{-1};  // the trial the saver is ready for
  std::atomic<int> over{-1};   // the trial whose move has returned: a save not begun by then is not made
  std::atomic<int> done{-1};   // the trial the saver has finished
  std::atomic<int> quit{0};
  std::atomic<pid_t> saver{0};  // whose opens a listener holds
  std::atomic<long long> started_ns{-1};
  std::atomic<long long> aside_ns{-1};
  std::atomic<long long> delay_ns{0};
  std::atomic<long long> acted_ns{-1};
  std::atomic<int> saved{0};
  Figures figures;
};

// A `T` in memory shared with the processes this one forks, for the life of this object.
template <typename T>
struct Shared {
  Shared() {
    void* shared = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) value = new (shared) T;
  }
  ~Shared() {
    if (value != nullptr) ::munmap(value, sizeof(T));
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  T* value = nullptr;
};

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The saving process, one for every trial, so that it is warm and spinning when the last step
// begins: it waits for that, then for its delay, and saves.
[[noreturn]] void save_at_random(Race& race, Save save, const std::string& from) {
  // Spinning on, it must not outlive a test that ended on a fault.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  race.saver.store(::getpid());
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
// temporary folder; both belong to the desktop user when the test may give them.
struct RaceFolders {
  RaceFolders() {
    fs::create_directories(dir.path() / "m");
    mount.emplace((dir.path() / "m").string());
    fs::create_directories(from_path());
    fs::create_directories(dir.path() / "m" / "to");
    if (::geteuid() == 0) {
      ::chmod(dir.path().c_str(), 0755);
      for (const char* folder : {"from", "to"}) EXPECT_EQ(::chown(at(folder).c_str(), kUserUid, kUserUid), 0);
    }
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

// The saving process for the length of one race: ended when the race is over, killed when it
// stops early.
class Saver {
 public:
  Saver(Race& race, Save save, const std::string& from) : race_(race) {
    pid_ = ::fork();
    if (pid_ == 0) save_at_random(race, save, from);
  }
  ~Saver() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits, spinning, until the saver has reached `trial` in `stage`; false when it ended instead.
  bool reached(const std::atomic<int>& stage, int trial) const {
    for (long spins = 1; stage.load() < trial; ++spins) {
      int status = 0;
      if (spins % (1 << 16) == 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) return false;
    }
    return true;
  }
  // Tells the saver to stop and waits for it; true when it stopped as told.
  bool end() {
    race_.quit.store(1);
    int status = 0;
    const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  Race& race_;
  pid_t pid_ = -1;
};

// Appends one line to a fixed buffer as far as it has room.
void note_line(char (&buffer)[1200], const std::string& line) {
  const std::size_t used = std::strlen(buffer);
  std::snprintf(buffer + used, sizeof buffer - used, "%s\n", line.c_str());
}

// Races `trials` saves, at instants drawn from `seed`, against the last step of moves of a file in
// `f`; what it finds goes into race.figures.
void run_race(Race& race, const RaceFolders& f, Save save, int trials, unsigned seed) {
  Figures& out = race.figures;
  const auto stop = [&out](const std::string& why) {
    std::snprintf(out.trouble, sizeof out.trouble, "%s", why.c_str());
  };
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
    if (const int answer = copy_between_file_systems(f.from.get(), "a.pdf", f.to.get(), "b.pdf", note, expected);
        answer != 0) {
      return stop("an undisturbed move answered " + std::to_string(answer));
    }
    aside_ns.push_back(aside - started);
    step_ns.push_back(now_ns() - started);
  }
  std::sort(step_ns.begin(), step_ns.end());
  std::sort(aside_ns.begin(), aside_ns.end());
  const long long step = out.step_ns = step_ns[step_ns.size() / 2];
  const long long aside = out.aside_ns = aside_ns[aside_ns.size() / 2];
  const long long spreads_ns[2] = {aside + 20000, step + step / 4};

  Saver saver(race, save, f.from_path());
  if (!saver.started()) return stop("the saving process could not be started");
  std::mt19937 random(seed);
  const MoveStepNote note = [&race](std::string_view step) {
    if (step == "copy folder synced") race.started_ns.store(now_ns());
    if (step == "source set aside") race.aside_ns.store(now_ns());
  };
  for (int trial = 0; trial < trials; ++trial) {
    f.clear();
    f.dir.write("m/from/a.pdf", kOriginal);
    race.started_ns.store(-1);
    race.aside_ns.store(-1);
    race.acted_ns.store(-1);
    race.saved.store(0);
    race.delay_ns.store(std::uniform_int_distribution<long long>(0, spreads_ns[trial % 2])(random));
    race.armed.store(trial);
    if (!saver.reached(race.ready, trial)) return stop("the saver ended before trial " + std::to_string(trial));
    testing::SettlingLedger settler;
    CopyTerms terms;
    terms.ledger = &settler.ledger();
    const int answer = copy_between_file_systems(f.from.get(), "a.pdf", f.to.get(), "b.pdf", note, expected, terms);
    const long long returned = now_ns();
    race.over.store(trial);
    if (!saver.reached(race.done, trial)) return stop("the saver ended in trial " + std::to_string(trial));
    // A save that reached the source once it was set aside is given back by its settling.
    (void)settler.settle(f.from.get(), "a.pdf", {}, expected);
    if (race.aside_ns.load() < 0) race.aside_ns.store(returned);

    const std::string at_source = read_file(f.at("from/a.pdf"));
    const std::string at_target = read_file(f.at("to/b.pdf"));
    const std::string_view bytes = save == Save::kRenameOver ? kSaved : kAppended;
    const bool found = at_source.find(bytes) != std::string::npos || at_target.find(bytes) != std::string::npos;
    // Where the save fell: before the source's setting aside was done, between that and the move's
    // end, after it.
    if (race.saved.load() != 0) {
      const long long acted = race.acted_ns.load();
      (acted < race.aside_ns.load() ? out.before_aside : acted < returned ? out.during : out.after) += 1;
    }
    out.trials += 1;
    out.saved += race.saved.load();
    out.moved += answer == 0;
    out.refused += answer != 0;
    if (race.saved.load() != 0 && !found) {
      ++out.lost;
      note_line(out.losses, "trial " + std::to_string(trial) + ": saved " +
                                std::to_string(race.acted_ns.load() - race.started_ns.load()) +
                                " ns after the last step began (it takes " + std::to_string(step) +
                                " ns), the move answered " + std::to_string(answer) + ", and the save is gone");
    }
    // The version being moved is lost only where a save replaced it.
    if (save == Save::kAppendInPlace && !at_source.starts_with(kOriginal) && at_target != kOriginal) {
      ++out.original_gone;
      note_line(out.losses, "trial " + std::to_string(trial) + ": the version being moved is gone");
    }
    for (const std::string& name : f.names()) out.left += is_move_temp_name(fs::path(name).filename().string());
  }
  if (!saver.end()) stop("the saver did not end as told");
}

// One race: how the other program saves; whether an on-access scanner holds its opens, and how
// long (zero: none); whether the mover is the desktop user rather than root.
struct RaceCase {
  const char* name;
  Save save;
  std::chrono::microseconds hold;
  bool as_user;
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class LastStepRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(LastStepRace, NothingSavedIsLost) {
  const RaceCase& c = GetParam();
  if (c.as_user) {
    if (const std::string reason = as_user_skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  }
  RaceFolders f;
  f.dir.write("m/from/a.pdf", kOriginal);
  if (!leases_granted(f.at("from/a.pdf"))) {
    GTEST_SKIP() << "this file system grants no leases, without which no file is moved";
  }
  const Shared<Race> shared;
  ASSERT_NE(shared.value, nullptr);
  Race* race = shared.value;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Only the saver's opens wait: the mover's own would only lengthen every trial. Declared after
  // the shared race it reads, it ends before it, and after the processes that inherit its
  // descriptors.
  std::optional<OpenDelayer> scanner;
  if (c.hold.count() != 0) {
    if (!f.mount->mounted()) {
      GTEST_SKIP() << "opens are held only on a file system of the test's own: " << f.mount->reason();
    }
    scanner.emplace(f.from_path(), c.hold, [race](pid_t pid) { return pid == race->saver.load(); });
    if (!scanner->ready()) GTEST_SKIP() << scanner->reason();
  }
  if (c.as_user) {
    const std::optional<int> ran = run_as_user(kDesktopUser, [&] {
      run_race(*race, f, c.save, kTrials, seed);
      return 0;
    });
    ASSERT_TRUE(ran.has_value()) << "the race as the desktop user did not run";
  } else {
    run_race(*race, f, c.save, kTrials, seed);
  }
  const Figures& r = race->figures;
  ASSERT_STREQ(r.trouble, "");
  const int held = scanner ? scanner->held_count() : 0;
  std::printf(
      "last step (%lld ns, set aside after %lld ns) raced by %s%s, opens held %lld µs (%d held): %d trials, saves "
      "reported %d (%d before the source was set aside, %d after it while the move ran, %d after the move), moved %d, "
      "refused %d, lost %d\n",
      r.step_ns, r.aside_ns, c.save == Save::kRenameOver ? "atomic saves" : "in-place writers",
      c.as_user ? " of the desktop user" : "", static_cast<long long>(c.hold.count()), held, r.trials, r.saved,
      r.before_aside, r.during, r.after, r.moved, r.refused, r.lost);
  RecordProperty("trials", r.trials);
  RecordProperty("saved", r.saved);
  RecordProperty("moved", r.moved);
  RecordProperty("refused", r.refused);
  RecordProperty("lost", r.lost);
  RecordProperty("during", r.during);
  // A held writer's bytes go into the source, so only a refused move keeps them.
  EXPECT_EQ(r.lost, 0) << r.losses;
  EXPECT_EQ(r.original_gone, 0) << r.losses;
  EXPECT_EQ(r.left, 0);  // no temporary copy and no set-aside source stays behind
  if (scanner) {
    // Else the opens this guards never met the window where the source is about to go.
    EXPECT_GT(held, 0);
    EXPECT_GT(r.before_aside, 0);
  }
}

using std::chrono::microseconds;
// An atomic save opens only its own new version, before the race: a listener that holds opens
// changes nothing for it, so only in-place writers are held.
INSTANTIATE_TEST_SUITE_P(
    Saves, LastStepRace,
    ::testing::Values(RaceCase{"atomic_save", Save::kRenameOver, microseconds(0), false},
                      RaceCase{"in_place_write", Save::kAppendInPlace, microseconds(0), false},
                      RaceCase{"in_place_write_held_200us", Save::kAppendInPlace, microseconds(200), false},
                      RaceCase{"in_place_write_held_1ms", Save::kAppendInPlace, microseconds(1000), false},
                      RaceCase{"in_place_write_held_10ms", Save::kAppendInPlace, microseconds(10000), false},
                      RaceCase{"in_place_write_held_1ms_as_user", Save::kAppendInPlace, microseconds(1000), true}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

// A writer whose open found the source's name before it was set aside, then slept on its disk,
// frozen as for a snapshot, in the write access its truncation asks for, until after the source's
// unlink. The disk is frozen right after the setting aside, the writer's open started then and seen
// asleep before the move goes on, so every trial meets the fault; the thaw comes `freeze` later.
struct FrozenCase {
  const char* name;
  int flags;  // how the writer opens the file
  std::chrono::microseconds freeze;
  bool name_taken;  // another file takes the source's name while the source is set aside
  bool as_user;
};

void PrintTo(const FrozenCase& c, std::ostream* os) { *os << c.name; }

constexpr std::string_view kOtherFile = "a file put at the moved file's name since\n";

// What both sides of the race found, in shared memory: the mover may be a child of the desktop
// user, the freezer is always this process (only root may freeze).
struct FrozenFigures {
  int trials = 0, saved = 0, reported = 0, moved = 0, refused = 0, lost = 0, replaced = 0, left = 0;
  int misreported = 0;           // a name reported that does not hold the save
  long long longest_wait_ns = 0;  // from the thaw to the writer's close
  char trouble[200] = {};
  char losses[1200] = {};
};

struct FrozenRace {
  std::atomic<int> armed{-1};    // the trial whose source is written
  std::atomic<int> found{-1};    // the writer has found the source by its name
  std::atomic<int> aside{-1};    // the source has been set aside
  std::atomic<int> over{-1};     // the move has returned
  std::atomic<int> asleep{-1};   // the writer's open sleeps on the frozen disk
  std::atomic<int> written{-1};  // the writer has ended
  std::atomic<int> saved{0};     // its write, sync and close succeeded
  std::atomic<int> quit{0};
  std::atomic<bool> freezing{false};  // the freezer's thread has started
  FrozenFigures figures;
};

constexpr auto kSideWait = std::chrono::seconds(20);

// Waits until `stage` reaches `trial`, or one of `others` does, or the other side quits; false then.
bool await(const FrozenRace& r, const std::atomic<int>& stage, int trial, const std::atomic<int>* other = nullptr) {
  const auto until = Clock::now() + kSideWait;
  while (stage.load() < trial && (other == nullptr || other->load() < trial)) {
    if (r.quit.load() != 0 || Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

void give_up(FrozenRace& r, const std::string& why) {
  if (r.figures.trouble[0] == '\0') std::snprintf(r.figures.trouble, sizeof r.figures.trouble, "%s", why.c_str());
  r.quit.store(1);
}

// The state letter of this process's thread `tid` ('D': asleep in the kernel, not to be woken).
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = line.rfind(')');
  return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

// The freezer's side, on a thread of this process: for each trial it finds the source by its name,
// and once the source is set aside, freezes the disk, has the writer open what it found (through
// its descriptor, as an open does that resolved the name already), waits until that open sleeps,
// and thaws `freeze` later.
void freeze_at_set_aside(FrozenRace& r, const Ext4Disk& disk, const std::string& source, const FrozenCase& c,
                         int trials) {
  r.freezing.store(true);
  r.freezing.notify_one();
  for (int trial = 0; trial < trials; ++trial) {
    if (!await(r, r.armed, trial)) return give_up(r, "the mover did not arm trial " + std::to_string(trial));
    const UniqueFd found(::open(source.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (found.get() < 0) return give_up(r, "the source could not be found: " + errno_text(errno));
    r.saved.store(0);
    r.found.store(trial);
    if (!await(r, r.aside, trial, &r.over)) return give_up(r, "the move did not set the source aside");
    if (r.aside.load() < trial) {  // the move ended before: nothing to race
      r.written.store(trial);
      continue;
    }
    std::atomic<pid_t> tid{0};
    std::thread writer;
    long long thawed = 0;
    {
      const FrozenDisk frozen(disk);
      if (frozen.code() != 0) return give_up(r, "the disk could not be frozen: " + errno_text(frozen.code()));
      const std::string path = "/proc/self/fd/" + std::to_string(found.get());
      writer = std::thread([&r, &tid, path, flags = c.flags] {
        tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && ::write(fd, kSaved.data(), kSaved.size()) == static_cast<ssize_t>(kSaved.size()) &&
                  ::fsync(fd) == 0;
        if (fd >= 0) ok = ::close(fd) == 0 && ok;
        r.saved.store(ok ? 1 : 0);
      });
      const auto until = Clock::now() + std::chrono::seconds(5);
      while ((tid.load() == 0 || thread_state(tid.load()) != 'D') && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      if (tid.load() == 0 || thread_state(tid.load()) != 'D') {
        give_up(r, "the writer's open did not sleep on the frozen disk");
      } else {
        r.asleep.store(trial);
        std::this_thread::sleep_for(c.freeze);
      }
    }
    thawed = now_ns();
    writer.join();
    r.figures.longest_wait_ns = std::max(r.figures.longest_wait_ns, now_ns() - thawed);
    r.written.store(trial);
    if (r.quit.load() != 0) return;
  }
}

// The mover's side: `trials` moves of from/a.pdf on the disk to to/b.pdf on another, each raced as
// above; after each, the watch is finished and every name looked at.
void move_through_freezes(FrozenRace& r, const std::string& from_path, const std::string& to_path,
                          const FrozenCase& c, int trials) {
  FrozenFigures& out = r.figures;
  UniqueFd from, to;
  if (open_folder(from_path, from) != 0 || open_folder(to_path, to) != 0) return give_up(r, "no folders");
  std::mutex reports;
  std::vector<std::string> reported;
  testing::SettlingLedger settler;
  CopyTerms terms;
  terms.spare_name = [](const std::string& taken) { return fs::path(taken).stem().string() + " (2).pdf"; };
  terms.ledger = &settler.ledger();
  const std::string expected = sha256_of(kOriginal);
  int trial = 0;
  const MoveStepNote note = [&](std::string_view step) {
    if (step != "source set aside") return;
    // Before the freeze: the name is taken while the source is set aside, so that a write-back
    // always meets it.
    if (c.name_taken) {
      const UniqueFd other(::open((from_path + "/a.pdf").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (other.get() < 0 || ::write(other.get(), kOtherFile.data(), kOtherFile.size()) !=
                                 static_cast<ssize_t>(kOtherFile.size())) {
        give_up(r, "the source's name could not be taken: " + errno_text(errno));
      }
    }
    r.aside.store(trial);
    if (!await(r, r.asleep, trial)) give_up(r, "the writer was not seen asleep in trial " + std::to_string(trial));
  };
  const auto visible_names = [&] {
    std::vector<std::string> names;
    for (const std::string& folder : {from_path, to_path}) {
      for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().string());
    }
    return names;
  };
  for (; trial < trials && r.quit.load() == 0; ++trial) {
    for (const std::string& name : visible_names()) ::unlink(name.c_str());
    {
      std::ofstream(from_path + "/a.pdf", std::ios::binary) << kOriginal;
    }
    r.armed.store(trial);
    if (!await(r, r.found, trial)) return give_up(r, "the writer did not find the source");
    const int answer = copy_between_file_systems(from.get(), "a.pdf", to.get(), "b.pdf", note, expected, terms);
    r.over.store(trial);
    if (!await(r, r.written, trial)) return give_up(r, "the writer did not end in trial " + std::to_string(trial));
    for (std::string& name : settler.settle(from.get(), "a.pdf", terms.spare_name, expected)) {
      const std::lock_guard lock(reports);
      reported.push_back(std::move(name));
    }

    bool found = false;
    for (const std::string& name : visible_names()) {
      const std::string base = fs::path(name).filename().string();
      if (is_move_temp_name(base)) {
        ++out.left;
        continue;
      }
      found = found || read_file(name) == kSaved;
    }
    if (c.name_taken && read_file(from_path + "/a.pdf") != kOtherFile) ++out.replaced;
    {
      const std::lock_guard lock(reports);
      for (const std::string& name : reported) {
        ++out.reported;
        out.misreported += read_file(from_path + "/" + name) != kSaved;
      }
      reported.clear();
    }
    const bool saved = r.saved.load() != 0;
    out.trials += 1;
    out.saved += saved;
    out.moved += answer == 0;
    out.refused += answer != 0;
    if (saved && !found) {
      ++out.lost;
      note_line(out.losses, "trial " + std::to_string(trial) + ": the move answered " + std::to_string(answer) +
                                " and the save is at no name");
    }
  }
}

class FrozenDiskRace : public ::testing::TestWithParam<FrozenCase> {};

TEST_P(FrozenDiskRace, NoSaveAsleepOnTheDiskIsLost) {
  const FrozenCase& c = GetParam();
  if (c.as_user) {
    if (const std::string reason = as_user_skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  }
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const Ext4Disk disk(dir.path().string(), (dir.path() / "disk").string());
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  fs::create_directories(dir.path() / "other");
  TmpfsMount other((dir.path() / "other").string());
  if (!other.mounted()) GTEST_SKIP() << other.reason();
  const std::string from_path = disk.path() + "/from";
  const std::string to_path = (dir.path() / "other" / "to").string();
  for (const std::string& folder : {from_path, to_path}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    ASSERT_EQ(::chown(folder.c_str(), kUserUid, kUserUid), 0);
  }
  const Shared<FrozenRace> shared;
  ASSERT_NE(shared.value, nullptr);
  FrozenRace& r = *shared.value;
  constexpr int kFrozenTrials = 20;
  std::thread freezer([&] { freeze_at_set_aside(r, disk, from_path + "/a.pdf", c, kFrozenTrials); });
  // A process forked while the thread is still starting may inherit a lock it was taking.
  r.freezing.wait(false);
  if (c.as_user) {
    const std::optional<int> ran = run_as_user(kDesktopUser, [&] {
      move_through_freezes(r, from_path, to_path, c, kFrozenTrials);
      return 0;
    });
    if (!ran.has_value()) give_up(r, "the moves as the desktop user did not run");
  } else {
    move_through_freezes(r, from_path, to_path, c, kFrozenTrials);
  }
  freezer.join();
  const FrozenFigures& f = r.figures;
  std::printf(
      "writers asleep %lld µs on a frozen disk across the last step%s (%s): %d trials, saves reported %d, moved %d, "
      "refused %d, written back %d, lost %d; longest writer's wait after the thaw %lld µs\n",
      static_cast<long long>(c.freeze.count()), c.as_user ? " of the desktop user" : "", c.name, f.trials, f.saved,
      f.moved, f.refused, f.reported, f.lost, f.longest_wait_ns / 1000);
  RecordProperty("trials", f.trials);
  RecordProperty("saved", f.saved);
  RecordProperty("lost", f.lost);
  ASSERT_STREQ(f.trouble, "");
  EXPECT_EQ(f.trials, kFrozenTrials);
  EXPECT_EQ(f.saved, kFrozenTrials);  // else the writers never met the fault
  EXPECT_EQ(f.lost, 0) << f.losses;
  EXPECT_EQ(f.replaced, 0);  // a write-back never takes a name another file holds
  EXPECT_EQ(f.misreported, 0);
  EXPECT_EQ(f.left, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Freezes, FrozenDiskRace,
    ::testing::Values(FrozenCase{"truncate_500us", O_WRONLY | O_TRUNC, microseconds(500), false, false},
                      FrozenCase{"truncate_5ms", O_WRONLY | O_TRUNC, microseconds(5000), false, false},
                      FrozenCase{"truncate_50ms", O_WRONLY | O_TRUNC, microseconds(50000), false, false},
                      FrozenCase{"create_truncate_500us", O_WRONLY | O_CREAT | O_TRUNC, microseconds(500), false, false},
                      FrozenCase{"create_truncate_5ms", O_WRONLY | O_CREAT | O_TRUNC, microseconds(5000), false, false},
                      FrozenCase{"create_truncate_50ms", O_WRONLY | O_CREAT | O_TRUNC, microseconds(50000), false,
                                 false},
                      FrozenCase{"truncate_5ms_name_taken", O_WRONLY | O_TRUNC, microseconds(5000), true, false},
                      FrozenCase{"truncate_5ms_as_user", O_WRONLY | O_TRUNC, microseconds(5000), false, true}),
    [](const ::testing::TestParamInfo<FrozenCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane
