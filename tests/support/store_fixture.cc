#include "support/store_fixture.h"

#include "platform/file_move.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <stdexcept>

#include "database/store.h"

namespace quorvane::testing {

StoreFixture::StoreFixture() : dbPath((dir.path() / "data" / "quorvane.sqlite").string()) {
  // The API key's protection key stays inside the test's folder, whoever runs the test.
  setenv("QUORVANE_SECRET_DIR", (dir.path() / "secrets").c_str(), 1);
  Result<Database> db = open_database(dbPath);
  if (!db.ok()) throw std::runtime_error("open_database: " + db.message());
  state = std::make_shared<AppState>((dir.path() / "data").string(), std::move(db).value());
  // Moves on this store settle an unchanged source at once, as though its time were over, so that
  // a test sees the folders as the user will a minute later; tests of the settling turn this off.
  pretend_settling_time_over(true);
}

StoreGuard StoreFixture::lock() {
  Result<StoreGuard> guard = lock_database(*state);
  if (!guard.ok()) throw std::runtime_error(guard.message());
  return std::move(guard).value();
}

void StoreFixture::exec(const std::string& sql) {
  StoreGuard guard = lock();
  Status s = guard.db().execute(sql);
  ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
}

}  // namespace quorvane::testing
