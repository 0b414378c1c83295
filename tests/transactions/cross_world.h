// A workspace with a folder on another file system and three files bound for it: a real tmpfs
// mount where the test may mount one, else the seam that makes each rename answer EXDEV.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "journal_fixture.h"
#include "platform/move_entries.h"
#include "platform/move_seams.h"
#include "platform/test_mount.h"
#include "platform/other_writer.h"
#include "transactions/execute.h"
#include "transactions/undo.h"

namespace quorvane {

using testing::AcrossFileSystems;
using testing::JournalFixture;
using testing::leases_granted;
using testing::TmpfsMount;
using testing::tree;

inline constexpr char kMount[] = "挂载";

// The other file system: a real mount, or a plain folder with every rename answering EXDEV.
enum class Across { kSeam, kTmpfs };

inline const char* name_of(Across a) { return a == Across::kSeam ? "seam" : "tmpfs"; }

// A workspace with the folder kMount on the other file system and three files bound for it.
struct CrossWorld {
  explicit CrossWorld(Across across) {
    std::filesystem::create_directories(fx.at(kMount));
    if (across == Across::kTmpfs) {
      mount.emplace(fx.at(kMount));
    } else {
      seam.emplace();
    }
    for (int i = 0; i < 3; ++i) {
      const std::string name = "f" + std::to_string(i) + ".pdf";
      fx.add_file(name, content_of(i), "n.pdf");
      struct timespec times[2] = {{1600000000 + i, 0}, {1700000000 + i, 250000000}};
      EXPECT_EQ(::utimensat(AT_FDCWD, fx.at(name).c_str(), times, 0), 0);
    }
  }
  bool ready() const { return !mount || mount->mounted(); }
  std::string skip_reason() const { return mount ? mount->reason() : ""; }
  // Why a writer of the files cannot be seen here (no mount, or no leases), or empty when it can.
  std::string writers_unseen_reason() const {
    if (!ready()) return skip_reason();
    return leases_granted(old_path(1)) ? "" : "this file system grants no leases, by which a writer is seen";
  }

  static std::string content_of(int i) { return "bytes of " + std::to_string(i) + std::string(70000 * i, 'q'); }
  // f0 and f1 into the mount, f1 in a folder made there; f2 into `last_folder`.
  std::string preview(const std::string& last_folder = kMount) {
    return fx.store_preview({{"f0.pdf", kMount, "n0.pdf"},
                             {"f1.pdf", std::string(kMount) + "/新", "n1.pdf"},
                             {"f2.pdf", last_folder, "n2.pdf"}});
  }
  std::string old_path(int i) const { return fx.at("f" + std::to_string(i) + ".pdf"); }
  std::string new_path(int i) const {
    return fx.at(std::string(kMount) + (i == 1 ? "/新" : "") + "/n" + std::to_string(i) + ".pdf");
  }

  Result<TransactionResult> execute(const std::string& preview, const TransactionHooks& hooks = {}) {
    return fx.execute(preview, hooks);
  }
  Result<TransactionResult> undo(const TransactionHooks& hooks = {}) { return fx.undo(hooks); }

  // The workspace's entries, less the temporary names a killed copy can leave.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const std::string& e : tree(fx.root)) {
      if (!is_move_temp_name(std::filesystem::path(e).filename().string())) out.insert(e);
    }
    return out;
  }
  int temp_files() const { return static_cast<int>(tree(fx.root).size() - entries().size()); }

  JournalFixture fx;
  std::optional<TmpfsMount> mount;  // destroyed before fx removes the folder
  std::optional<AcrossFileSystems> seam;
};

}  // namespace quorvane
