// The last step of a removal: the file set aside under a private name under a read lease, then
// left to settle (settle_step.h), or given its name back.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/move_types.h"
#include "platform/read_lease.h"
#include "platform/rename_means.h"

namespace quorvane::moves {

// A file set aside under a private name, or why it was not.
struct SetAside {
  int code = 0;        // 0, the errno, kMoveSourceReplaced or kNotRecorded
  std::string name{};  // its private name (is_set_aside_name) in its folder
};

// Gives `name` of `dir`, the file `held` describes, a new private name there, recorded before it is
// given, never replacing.
SetAside set_aside(int dir, const std::string& name, const struct stat& held, const MoveStepNote& note,
                   const Recorder& rec);

// Gives the set-aside file `aside` of `dir` its name `name` back, never replacing. When another
// file has taken that name, the file goes under the name `spare_name` finds beside it instead, so
// that the user finds it; with neither to be had it keeps `aside` (EEXIST).
NameBack put_back(int dir, const std::string& aside, const std::string& name, const SpareName& spare_name,
                  const Recorder& rec);

// How the last step of a removal ended: 0 with the file left to settle (or settled), else the
// refusal and where the file stands in its folder.
struct LastStep {
  int code = 0;
  NameBack left{};
};

// How the last step of a removal is taken, beyond the file it takes.
struct LastStepTerms {
  MoveStepNote note{};                          // its steps, passed on
  SpareName spare_name{};                       // where the file goes when its name cannot be put back
  Recorder rec{nullptr, EntryFolder::kSource};  // the ledger as the file's folder sees it
  // Asked once the set-aside file is the held one: not 0, the step is refused with that answer.
  std::function<int()> before_settling{};
  std::string copy_name{};  // the copy that is the file once it is left to settle (EntryLedger::settling)
};

// The last step of a removal: under a read lease on the open file `fd` (which `st` describes),
// `name` is set aside under a private name, so that no open still to find the file by its name can
// reach it, while one that found it already reaches the lease, which is let go at once. Once the
// set-aside file is the held one and `terms.before_settling` answers 0, it is left to settle,
// recorded with `terms.copy_name`; where nothing settles it later, or the test seam says its time
// is over, it is settled here. Otherwise its name is put back (see put_back).
LastStep remove_held_file(int dir, const std::string& name, int fd, const struct stat& st,
                          const LastStepTerms& terms);

}  // namespace quorvane::moves
