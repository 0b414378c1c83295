// Sources that a move across disks set aside stay on their disk, under their recorded private
// names, until their settling: then one unchanged since is removed, and one another program saved
// into meanwhile gets a visible name back beside its old place, with an activity entry that says
// where. The journal holds every one of them, so that nothing depends on this process living on.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"
#include "state/app_state.h"

namespace quorvane {

struct WorkspaceRoot;

// How long a set-aside source stays before it is settled: an open that found its name before the
// move and sleeps on the way to its write access (a disk frozen for a snapshot, a permission check,
// a starved processor) reaches it well within this.
inline constexpr std::chrono::seconds kSettlingTime{60};

// Which sources a settling pass takes, and what it may do with them.
struct SettleScope {
  bool due_only = false;  // only those whose settling time is over
  std::string under{};    // only those in folders beneath this path; empty: all
  // No source is begun after this instant; none: no limit.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // False: an unchanged source is left as it is; only changed ones are given their names.
  bool removals = true;
  // Where given, a removal begins only while it is open (see RemovalGate).
  std::shared_ptr<RemovalGate> gate{};
};

struct SettleCount {
  std::size_t settled = 0;  // removed, or given a visible name back
  std::size_t waiting = 0;  // left recorded: a writer holds it, its disk is out, or it could not be reached
};

// Settles the recorded sources of `workspace_id` that `scope` takes, on disks that are there, with
// the store `db` (the caller's; the disk work runs while the caller holds what it holds).
SettleCount settle_sources(Database& db, const WorkspaceRoot& root, std::string_view workspace_id,
                           const SettleScope& scope);

// The same for every workspace; one whose folder cannot be opened keeps its records.
SettleCount settle_sources_everywhere(Database& db, const SettleScope& scope);

// Starts the thread that, on a connection of its own to the store of `state`, first takes back
// what moves cut off by an earlier run's end left, then settles each source once its time is over,
// retrying those a writer holds or whose disk is out. It takes each workspace's disk lock for the
// work there, never the store lock, so a disk that does not answer holds its workspace alone.
void start_settling(const SharedAppState& state);

// The settling time of a source set aside now, in milliseconds of the system clock, which the
// journal keeps; and that time noted, so that the settling thread and a running job settle it.
std::int64_t settling_time_from_now();
void note_settling_due(std::int64_t settle_after_ms);
// True once a settling time noted by this process is over.
bool settling_due();

// For a file job that holds the store for its whole run: between its files, the sources of its
// workspace whose settling time is over are settled, looked for at most once per retry interval
// so that a source that must wait costs the run nothing per file.
class SettlingBetweenFiles {
 public:
  void look(Database& db, const WorkspaceRoot& root, std::string_view workspace_id);

 private:
  std::chrono::steady_clock::time_point next_look_{};
};

// A time as the journal keeps it.
std::int64_t nanoseconds_of(const timespec& t);

// At the program's end: no removal begins any more; within `budget`, the removals begun are let
// finish and changed sources are given their visible names, never later, whatever another program
// holds. Unchanged sources stay recorded for the next start, which settles them at their time.
void settle_at_quit(const SharedAppState& state, std::chrono::milliseconds budget);

// The desktop is about to unmount the disk mounted at `mount_path`: the sources on it are settled
// now, due or not, on a thread of its own, so that nothing of ours is left there; returns at once.
void settle_before_unmount(const SharedAppState& state, const std::string& mount_path);

}  // namespace quorvane
