// The entries a move makes of its own beside the file it moves, and the ledger in which it records
// each one before it exists, so that only what it made is ever taken away.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorvane {

// The entries a move makes of its own, beside the file it moves.
enum class EntryKind {
  kTemporary,    // the copy's temporary file, beside the target
  kReservation,  // an empty file holding a name for a rename over it
  kAside,        // the source under a private name, for its removal
  kCopy,         // the complete copy at the target name, while its source still stands
  kLink,         // a second name of the file at the target, while its source name still stands
  kSettling,     // a source set aside once its copy became the file, left on its disk to settle
};

// Which of a move's two folders an entry is in: the source's or the target's.
enum class EntryFolder { kSource, kTarget };

// An entry's device and inode number, by which it is told from whatever takes its name later.
struct EntryIdentity {
  dev_t dev;
  ino_t ino;
};

// What a move writes down about an entry of its own before it exists.
struct NewEntry {
  EntryFolder folder;
  std::string name;
  EntryKind kind;
  std::optional<EntryIdentity> identity;  // where known already: an aside or a link of the held file, the named copy
  std::string set_aside_from;             // for an aside: the name it was set aside from
  std::optional<std::int64_t> size;       // its size as made; for a temporary copy, the most it will hold
};

// What a source set aside for its removal was right after, by which its settling tells a save
// that reached it since. Not `known` where a writer may have reached it before: then only its
// bytes being those copied count as unchanged.
struct AsideState {
  bool known = false;
  std::int64_t size = 0;
  timespec mtime{};
  timespec ctime{};
};

// Where a move writes down each entry of its own before it exists, so that a sweep after a crash
// acts on those alone. Every function answering bool answers true once its record is durable; a
// move whose record fails makes nothing, or undoes what it was about to do (kNotRecorded).
struct EntryLedger {
  std::function<bool(const NewEntry& entry)> before_create;
  // Right after `name` was created exclusively: what it is.
  std::function<bool(EntryFolder folder, const std::string& name, EntryKind kind, const EntryIdentity& identity)>
      created;
  // The source set aside as `aside` (in the source's folder) is left on its disk to settle, as
  // `state` describes it; from then on the copy `copy_name` (in the target's folder; empty: none)
  // is the file itself, no longer a second copy of it. Both are written down at once. Without this
  // the source is settled at once, in the move.
  std::function<bool(const std::string& aside, const AsideState& state, const std::string& copy_name)> settling;
  // The record of `name` as `kind` is no longer needed: the entry is gone, or has become the moved
  // file. Never told while an entry of ours that could not be removed is still there.
  std::function<void(EntryFolder folder, const std::string& name, EntryKind kind)> forget;
};

// How a sweep recognises an entry a move recorded, on a disk it has checked is the one the entry
// was made on (a disk plugged in again gets another device number, so only the inode number of the
// identity counts).
struct OwnEntry {
  std::optional<EntryIdentity> identity{};  // recorded once it was made
  std::optional<std::int64_t> size{};       // recorded before it was made
  // On a disk that numbers its files anew (renumbers_files) an identity names nothing for good:
  // there the recorded private name and the kind of file say it is the entry, whatever its size (a
  // source set aside may have been saved into since); a removal bounds by `size` what it takes.
  bool by_name = false;
};

}  // namespace quorvane
