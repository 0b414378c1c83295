// Saves that reach a moved file's source after its removal, through an open that had found its
// name before: seen by the read lease kept on the removed file, and written back beside its old path.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/file_move.h"
#include "platform/unique_fd.h"

namespace quorvane {

// How long a removed source is watched after its move. An open that found the name before the
// removal and sleeps on the way to its write access (on a disk frozen for a snapshot, which holds
// a freeze for seconds; held by a permission check; starved of the processor) reaches the file
// well within it; each watched file keeps two descriptors meanwhile.
constexpr std::chrono::seconds kLateSaveWatch{60};

// Told the name, in the removed file's folder, under which a late save was written back.
using LateSaveReport = std::function<void(const std::string& saved_as_name)>;

// Takes over `file`, the open descriptor of a regular file just unlinked from the open folder
// `folder` under `name`, with its read lease held; `at_unlink` is its state after the unlink.
// For kLateSaveWatch, and past it while a writer still has it open, a writer's open that reaches
// it is let through at once; once no writer is left, a file whose size or times differ from
// `at_unlink` (or from its last write-back) is written to a new file made exclusively in `folder`,
// at `name` when free, else at the names `spare_name` gives (none: `name` only), with its bytes,
// permission bits, owner where it may be given, and times; then `report` (when set) is told the
// name, on the watch's own thread. Never replaces anything; a save that cannot be written back
// yet is tried again at the next look. At most a quarter of the process's descriptors are spent
// on watches: beyond that the oldest watch with no writer is ended early. Only a file that the
// unlink left with no name at all is watched: a disk served by a user-space driver (or a network
// disk) keeps an open removed file under a hidden name beside the old one, in sight, so such a
// file is let go at once.
void watch_for_late_saves(UniqueFd file, UniqueFd folder, std::string name, const struct stat& at_unlink,
                          SpareName spare_name, LateSaveReport report);

// Looks at every watched file now (a finished save is written back and reported; a writer still
// open is waited for), then lets every file go. For tests and the program's end.
void finish_late_save_watches();

}  // namespace quorvane
