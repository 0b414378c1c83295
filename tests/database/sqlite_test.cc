/*
 * Tests the SQLite wrapper's statement cache and run_in_transaction. Helpers open a private
 * in-memory database with one table t, count the statements still unfinalised on a connection
 * through sqlite3_next_stmt, and read column x back in rowid order with NULL shown as "null".
 * Keeping is switched on with keep_statements or a KeptStatements scope and released with
 * drop_kept_statements. The tests check that kept statements come back reset and unbound, are not
 * shared while one is in use, and that a nested scope leaves keeping to the outer one. They also
 * check that transactions write all or nothing and always end with autocommit back on.
 */
#include "database/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace quorvane {
namespace {

// Each test gets a fresh in-memory database, so nothing carries between tests; EXPECT is used
// instead of ASSERT because this helper returns a value.
Database open_memory() {
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &handle), SQLITE_OK);
  Database db(handle);
  EXPECT_TRUE(db.execute("CREATE TABLE t(x)").ok());
  return db;
}

// Walks the connection's list of unfinalised statements, so the count shows whether kept
// statements are still held or were finalised.
int statements_on(Database& db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.handle(), s)) {
    ++n;
  }
  return n;
}

// Uses a plain prepare, which is finalised on return, so reading the table never adds to
// statements_on; coalesce turns NULL into "null", e.g. rows 'a' and NULL read as {"a","null"}.
std::vector<std::string> column(Database& db) {
  std::vector<std::string> out;
  Result<Statement> select = Statement::prepare(db, "SELECT coalesce(x,'null') FROM t ORDER BY rowid");
  while (*select->step()) out.push_back(*select->column_text(0));
  return out;
}

// ?1 is the only parameter; a run with nothing bound to it inserts NULL.
constexpr const char* kInsert = "INSERT INTO t(x) VALUES(?1)";
constexpr const char* kSelect = "SELECT x FROM t ORDER BY rowid";

TEST(KeptStatements, ComeBackResetAndUnbound) {
  Database db = open_memory();
  db.keep_statements();
  {
    // With keeping on, this statement stays compiled after the scope ends instead of being
    // finalised.
    Result<Statement> insert = Statement::prepare_kept(db, kInsert);
    insert->bind_text(1, "a");
    ASSERT_TRUE(insert->run().ok());
  }
  {
    // The same compiled statement comes back with its earlier binding cleared, so ?1 is NULL and
    // the second row reads "null".
    Result<Statement> insert = Statement::prepare_kept(db, kInsert);  // no value bound this time
    ASSERT_TRUE(insert->run().ok());
  }
  EXPECT_EQ(column(db), (std::vector<std::string>{"a", "null"}));
  // A query left after its first row starts from the first row again.
  for (int round = 0; round < 2; ++round) {
    // Each round abandons the query after one row; the next request gets it reset, so step yields
    // "a" again instead of continuing to the second row.
    Result<Statement> select = Statement::prepare_kept(db, kSelect);
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(*select->column_text(0), "a");
  }
  // kInsert and kSelect were each requested twice but compiled once.
  EXPECT_EQ(statements_on(db), 2);  // one compiled statement per text
  db.drop_kept_statements();
  EXPECT_EQ(statements_on(db), 0);
  // Once dropped, statements are the caller's own again.
  {
    // With keeping off, prepare_kept gives a statement owned by this local, finalised when the
    // scope ends (see the count of 0 below).
    Result<Statement> insert = Statement::prepare_kept(db, kInsert);
    EXPECT_EQ(statements_on(db), 1);
  }
  EXPECT_EQ(statements_on(db), 0);
}

TEST(KeptStatements, OneInUseIsNeverHandedOutTwice) {
  Database db = open_memory();
  ASSERT_TRUE(db.execute("INSERT INTO t(x) VALUES('a'),('b')").ok());
  db.keep_statements();
  {
    // outer holds the kept kSelect part-way through its rows.
    Result<Statement> outer = Statement::prepare_kept(db, kSelect);
    ASSERT_TRUE(*outer->step());
    {
      // outer is still in use, so this request gets a separate statement; it starts at row "a",
      // and stepping it does not move outer.
      Result<Statement> inner = Statement::prepare_kept(db, kSelect);
      ASSERT_TRUE(*inner->step());
      EXPECT_EQ(*inner->column_text(0), "a");
      ASSERT_TRUE(*inner->step());
    }
    // outer is still on its first row after inner advanced past it.
    EXPECT_EQ(*outer->column_text(0), "a");
    // Dropped while in use: the holder goes on with it and finalises it.
    db.drop_kept_statements();
    // Only outer's statement survives the drop; anything the cache held idle has been finalised.
    EXPECT_EQ(statements_on(db), 1);
    ASSERT_TRUE(*outer->step());
    EXPECT_EQ(*outer->column_text(0), "b");
  }
  // outer finalises its statement when it goes out of scope.
  EXPECT_EQ(statements_on(db), 0);
}

TEST(KeptStatements, AScopeInsideAKeepingRunLeavesThemToIt) {
  Database db = open_memory();
  {
    // KeptStatements turns keeping on for its lifetime.
    KeptStatements run(db);
    (void)Statement::prepare_kept(db, kSelect);
    {
      // Keeping is already on here, so this inner scope's end must neither switch it off nor
      // finalise the outer run's statements.
      KeptStatements inner(db);
      (void)Statement::prepare_kept(db, kSelect);
    }
    EXPECT_TRUE(db.keeps_statements());
    // Both scopes' requests for kSelect shared one compiled statement.
    EXPECT_EQ(statements_on(db), 1);
  }
  EXPECT_FALSE(db.keeps_statements());
  EXPECT_EQ(statements_on(db), 0);
}

// Returns the error from prepare or from run, so a transaction body can fail at either step.
Status insert_value(Database& db, const char* value) {
  Result<Statement> insert = Statement::prepare(db, kInsert);
  if (!insert.ok()) return std::move(insert).take_error();
  insert->bind_text(1, value);
  return insert->run();
}

// Each body writes "a" and then something that may fail; the pair is kept whole or not at all,
// and no transaction is left open whatever ended it.
TEST(RunInTransaction, WritesAllOrNothing) {
  // One row per way the body or its commit can end.
  const struct {
    const char* what;
    const char* setup;  // run before the transaction; may be empty
    std::function<Status(Database&)> second;
    // Compared directly with s.message(), so a success must give an empty message.
    const char* message;  // empty: success
    std::vector<std::string> rows;
  } cases[] = {
      {"both writes succeed", "", [](Database& db) { return insert_value(db, "b"); }, "", {"a", "b"}},
      {"the second statement aborts",
       "CREATE TRIGGER no_b BEFORE INSERT ON t WHEN NEW.x='b' BEGIN SELECT RAISE(ABORT,'blocked'); END",
       [](Database& db) { return insert_value(db, "b"); }, "blocked", {}},
      {"the body answers a failure of its own", "", [](Database&) -> Status { return error("mine"); }, "mine", {}},
      {"the failure already ended the transaction",
       "CREATE TRIGGER end_b BEFORE INSERT ON t WHEN NEW.x='b' BEGIN SELECT RAISE(ROLLBACK,'ended'); END",
       [](Database& db) { return insert_value(db, "b"); }, "ended", {}},
      {"the commit fails",
       "CREATE TABLE parent(id PRIMARY KEY);"
       "CREATE TABLE child(p REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)",
       [](Database& db) { return db.execute("INSERT INTO child VALUES('none')"); }, "FOREIGN KEY constraint failed",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Database db = open_memory();
    // Foreign keys are enforced so the deferred constraint in the last case fails at COMMIT rather
    // than at the insert.
    ASSERT_TRUE(db.execute("PRAGMA foreign_keys=ON").ok());
    if (*c.setup) {
      // sqlite3_exec runs each statement in the text in turn, which the two CREATE TABLEs of the
      // commit case need.
      ASSERT_EQ(sqlite3_exec(db.handle(), c.setup, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // The body writes "a" before the second step, so every failing case must also lose "a".
    Status s = run_in_transaction(db, [&]() -> Status {
      RETURN_IF_ERROR(insert_value(db, "a"));
      return c.second(db);
    });
    EXPECT_EQ(s.message(), c.message);
    // A nonzero autocommit means no transaction is left open, including when RAISE(ROLLBACK) had
    // already ended it inside the body.
    EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
    EXPECT_EQ(column(db), c.rows);
  }
}

TEST(RunInTransaction, AnExceptionRollsBackAndABeginFailureRunsNothing) {
  Database db = open_memory();
  // The exception leaves run_in_transaction unchanged, and the lines below show the write of "a"
  // was rolled back first.
  EXPECT_THROW((void)run_in_transaction(db,
                                        [&]() -> Status {
                                          EXPECT_TRUE(insert_value(db, "a").ok());
                                          throw std::runtime_error("fault");
                                        }),
               std::runtime_error);
  EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
  EXPECT_TRUE(column(db).empty());

  // Inside a transaction of the caller's: refused, and the caller's transaction is left to it.
  ASSERT_TRUE(db.execute("BEGIN").ok());
  bool ran = false;
  // The caller has already run BEGIN, so run_in_transaction must refuse without calling the body.
  Status s = run_in_transaction(db, [&] {
    ran = true;
    return ok_status();
  });
  EXPECT_EQ(s.message(), "cannot start a transaction within a transaction");
  EXPECT_FALSE(ran);
  // Autocommit still 0: the caller's own transaction is left open for it to finish.
  EXPECT_EQ(sqlite3_get_autocommit(db.handle()), 0);
}

}  // namespace
}  // namespace quorvane
