// A thin RAII layer over the SQLite C library: one connection, prepared statements, typed reads.
// Errors are SQLite's own message text, nothing added.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvane {

// The text for an expected row that is absent.
inline constexpr const char* kNoRowsMessage = "Query returned no rows";

// The store handle: exactly one connection, closed when the handle goes.
class Database {
 public:
  Database() = default;
  explicit Database(sqlite3* handle) : handle_(handle) {}
  ~Database();
  Database(Database&& other) noexcept
      : handle_(other.handle_), keeping_(other.keeping_), kept_(std::move(other.kept_)) {
    other.handle_ = nullptr;
    other.keeping_ = false;
    other.kept_.clear();
  }
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return handle_; }
  // From now on statements prepared with `Statement::prepare_kept` stay compiled for reuse, until
  // `drop_kept_statements`. For one job's run: call both while holding the store lock.
  void keep_statements() { keeping_ = true; }
  bool keeps_statements() const { return keeping_; }
  // Finalises every kept statement and stops keeping them.
  void drop_kept_statements();
  // SQLite's message for the connection's last failure.
  std::string last_error() const;
  // The store file the connection was opened on; empty for a store held in memory.
  std::string file() const;
  // Runs one statement that needs no parameters and returns no rows worth reading.
  Status execute(std::string_view sql);
  // The same with the statement taken from the kept ones, for a run that repeats it per file.
  Status execute_kept(std::string_view sql);

 private:
  friend class Statement;
  struct KeptStatement {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use;
    bool dropped;  // dropped while in use: its holder finalises it
  };

  sqlite3* handle_ = nullptr;
  bool keeping_ = false;
  std::vector<std::unique_ptr<KeptStatement>> kept_;  // stable addresses for the in-use marks
};

// One prepared statement, finalised when it goes. Parameters are numbered from 1.
class Statement {
 public:
  static Result<Statement> prepare(Database& db, std::string_view sql);
  // The same statement, taken from the kept ones while the connection keeps statements: reset
  // and unbound when it goes instead of finalised. One that is in use is prepared anew.
  static Result<Statement> prepare_kept(Database& db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(other.stmt_), kept_(other.kept_), bind_error_(std::move(other.bind_error_)) {
    other.stmt_ = nullptr;
    other.kept_ = nullptr;
  }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binders remember the first failure; the next step() reports it.
  void bind_text(int index, std::string_view value);
  void bind_optional_text(int index, const std::optional<std::string>& value);
  void bind_int64(int index, std::int64_t value);
  void bind_optional_int64(int index, const std::optional<std::int64_t>& value);
  void bind_null(int index);
  int parameter_count() const;

  // Advances to the next row: true when a row is there, false at the end.
  Result<bool> step();
  // Steps until the statement is done, ignoring any rows.
  Status run();

  // Typed column reads: the SQLite type is checked before the value is read.
  Result<std::string> column_text(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;
  // The same reads into an existing string, reusing its buffer.
  Status column_text_into(int index, std::string& out) const;
  Status column_optional_text_into(int index, std::optional<std::string>& out) const;
  Result<std::int64_t> column_int64(int index) const;
  Result<std::optional<std::int64_t>> column_optional_int64(int index) const;
  // The bytes of a text column (nothing for NULL) as stored, not checked for UTF-8, for a caller
  // whose own reader checks them; valid until the next step.
  Result<std::optional<std::string_view>> column_optional_text_bytes(int index) const;

 private:
  Statement(Database& db, sqlite3_stmt* stmt, Database::KeptStatement* kept = nullptr)
      : db_(&db), stmt_(stmt), kept_(kept) {}
  Error type_error(int index, int actual) const;

  Database* db_;
  sqlite3_stmt* stmt_;
  Database::KeptStatement* kept_;  // null for a statement of its own
  std::optional<std::string> bind_error_;
};

// For a run that holds the connection throughout: the statements it prepares with
// `Statement::prepare_kept` stay compiled until it goes. Inside a run that already keeps them,
// it leaves them to that run.
class KeptStatements {
 public:
  explicit KeptStatements(Database& db);
  ~KeptStatements();
  KeptStatements(const KeptStatements&) = delete;
  KeptStatements& operator=(const KeptStatements&) = delete;

 private:
  Database& db_;
  bool started_;
};

// Steps `stmt` to its end and maps each row with `map(const Statement&) -> Result<T>`: every row
// in order, or the first failure of a step or a map alone (no partial list).
template <typename T, typename Map>
Result<std::vector<T>> collect_rows(Statement& stmt, Map&& map) {
  std::vector<T> rows;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return rows;
    ASSIGN_OR_RETURN(T value, map(static_cast<const Statement&>(stmt)));
    rows.push_back(std::move(value));
  }
}

// Runs `body` as one SQL transaction (BEGIN IMMEDIATE … COMMIT): what it writes commits together
// or not at all. A failure of `body` or of the commit, and an exception out of `body`, roll it
// back; the failure is answered unchanged. A failure to begin is answered before `body` runs.
Status run_in_transaction(Database& db, const std::function<Status()>& body);

// Runs `sql` with `param` bound as ?1 and gives column 0 of its first row.
Result<std::string> query_single_text(Database& db, std::string_view sql, std::string_view param);

}  // namespace quorvane
