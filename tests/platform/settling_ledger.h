// A ledger that leaves every set-aside source on its disk to settle, as the journal's does, and
// settles them when told: the program's settling, without a store.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_move.h"
#include "platform/settle_step.h"

namespace quorvane::testing {

class SettlingLedger {
 public:
  SettlingLedger() {
    ledger_.before_create = [this](const NewEntry& entry) {
      const std::lock_guard lock(mutex_);
      if (entry.kind == EntryKind::kAside) from_[entry.name] = entry.set_aside_from;
      return true;
    };
    ledger_.settling = [this](const std::string& aside, const AsideState& state, const std::string&) {
      const std::lock_guard lock(mutex_);
      left_.push_back({aside, state, from_[aside]});
      return true;
    };
  }
  SettlingLedger(const SettlingLedger&) = delete;
  SettlingLedger& operator=(const SettlingLedger&) = delete;

  const EntryLedger& ledger() const { return ledger_; }

  // How many sources wait to be settled.
  std::size_t left() {
    const std::lock_guard lock(mutex_);
    return left_.size();
  }

  // Settles every source left so far in the open folder `dir`, which had the name `name` there
  // (empty: each its own); answers the names under which saves that reached them were given back.
  std::vector<std::string> settle(int dir, const std::string& name, const SpareName& spare_name = {},
                                  std::string_view content_sha256 = {}) {
    std::vector<Left> left;
    {
      const std::lock_guard lock(mutex_);
      left.swap(left_);
    }
    std::vector<std::string> given;
    for (const Left& l : left) {
      SettleTerms terms;
      terms.entry.by_name = true;
      terms.was = l.state;
      terms.name = name.empty() ? l.from : name;
      terms.spare_name = spare_name;
      terms.content_sha256 = content_sha256;
      for (;;) {
        Settled s = settle_set_aside(dir, l.aside, terms);
        if (s.end == SettleEnd::kWriterHolds) continue;
        if (s.end == SettleEnd::kWriterAtRemoval) s = write_back_once_let_go(dir, std::move(s.held), terms, {});
        if (s.end == SettleEnd::kNamedBack || s.end == SettleEnd::kWrittenBack) given.push_back(s.name);
        break;
      }
    }
    return given;
  }

 private:
  struct Left {
    std::string aside;
    AsideState state;
    std::string from;
  };
  std::mutex mutex_;
  std::vector<Left> left_;
  std::map<std::string, std::string> from_;
  EntryLedger ledger_;
};

}  // namespace quorvane::testing
