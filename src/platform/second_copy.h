// Removing a second copy of a file, the one kept elsewhere: never the file's last name, never a
// copy changed since or one another program is writing.
#pragma once

#include <string>
#include <string_view>

#include "platform/move_types.h"

namespace quorvane {

// Removes the name `name` of the open folder `dir`, a second copy of a file that stands under
// `kept_name` of the open folder `kept_dir` too. When both are one file, the name alone is removed,
// and only while, at the instant of its removal, `kept_name` still names that regular file with
// the content `expected_sha256` under a name of its own (not the same entry spelt another way, as
// through a second mount or on a disk that folds case): else kKeptNameNotSeparate. Otherwise only
// a regular file whose bytes are `expected_sha256` (else kSourceChangedDuringMove), by the last
// step of copy_between_file_systems, so never while another program has it open for writing or is
// opening it, and only while `kept_name` still names the kept file, unchanged, at the instant of
// the removal (else kKeptNameNotSeparate); `terms` as there (its ledger as the removed name's
// folder). Answers 0, the errno or a MoveRefusal; on failure the name is as it was, or where
// `terms.left` says.
int remove_second_copy(int dir, const std::string& name, std::string_view expected_sha256, int kept_dir,
                       const std::string& kept_name, const CopyTerms& terms = {});

}  // namespace quorvane
