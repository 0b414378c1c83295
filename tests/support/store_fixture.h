// A fresh store in a temporary folder, shared through an AppState as the program does.
#pragma once

#include <memory>
#include <string>

#include "state/app_state.h"
#include "support/temp_dir.h"

namespace quorvane::testing {

struct StoreFixture {
  StoreFixture();

  // The store, under its lock, for the test's own statements.
  StoreGuard lock();
  // Runs one statement of the test's own; fails the test on error.
  void exec(const std::string& sql);

  TempDir dir;
  std::string dbPath;
  SharedAppState state;
};

}  // namespace quorvane::testing
