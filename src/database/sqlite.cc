/*
 * Wraps one SQLite connection and its prepared statements. Database owns the connection and, while
 * keeping is on, a cache of compiled statements keyed by their SQL text. A Statement holds either
 * its own sqlite3_stmt, which it finalises when it goes, or one borrowed from that cache, which it
 * resets and hands back. The in_use and dropped flags on each cache entry decide who finalises a
 * statement when the cache is dropped while that statement is borrowed. Binders defer their errors
 * to step, column reads check the SQLite type strictly, and run_in_transaction wraps a body in
 * BEGIN IMMEDIATE … COMMIT with a rollback on every early exit.
 */
#include "database/sqlite.h"

#include <sqlite3.h>

#include "records/text.h"

namespace quorvane {

Database::~Database() {
  // Kept statements are finalised before the close; otherwise sqlite3_close_v2 would defer the
  // close until every statement is finalised.
  drop_kept_statements();
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // This object's connection and cache are released before it takes over the other's; the
    // other's kept statements move along with its connection.
    drop_kept_statements();
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = other.handle_;
    keeping_ = other.keeping_;
    kept_ = std::move(other.kept_);
    other.handle_ = nullptr;
    other.keeping_ = false;
    other.kept_.clear();
  }
  return *this;
}

void Database::drop_kept_statements() {
  // A kept statement still held by a caller becomes that caller's own, finalised when it goes.
  for (std::unique_ptr<KeptStatement>& kept : kept_) {
    if (kept->in_use) {
      // Ownership passes to the borrowing Statement: release() takes the entry out of its
      // unique_ptr, and that Statement's destructor sees dropped, then finalises and deletes it.
      kept.release()->dropped = true;
    } else {
      sqlite3_finalize(kept->stmt);
    }
  }
  kept_.clear();
  keeping_ = false;
}

std::string Database::file() const {
  // SQLite gives an empty string or null for a store held in memory; both come back as an empty
  // string.
  const char* name = handle_ == nullptr ? nullptr : sqlite3_db_filename(handle_, "main");
  return name == nullptr ? std::string() : std::string(name);
}

std::string Database::last_error() const {
  // With no connection there is no SQLite message to read, so a fixed text is returned.
  return handle_ != nullptr ? sqlite3_errmsg(handle_) : "out of memory";
}

Status Database::execute(std::string_view sql) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(*this, sql));
  return stmt.run();
}

Status Database::execute_kept(std::string_view sql) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare_kept(*this, sql));
  return stmt.run();
}

Result<Statement> Statement::prepare(Database& db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length lets SQLite compile a view that is not null-terminated.
  const int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_finalize on a null pointer does nothing, so this line covers both outcomes of a
    // failed prepare.
    sqlite3_finalize(stmt);
    return error(db.last_error());
  }
  // SQLite reports success and yields no statement for text that is empty or holds only comments
  // and white space.
  if (stmt == nullptr) return error("not an SQL statement");
  return Statement(db, stmt);
}

Result<Statement> Statement::prepare_kept(Database& db, std::string_view sql) {
  // With keeping off, every caller gets a statement of its own.
  if (!db.keeping_) return prepare(db, sql);
  for (const std::unique_ptr<Database::KeptStatement>& kept : db.kept_) {
    if (kept->sql != sql) continue;
    // The same SQL that is already borrowed, for example by an enclosing loop still stepping it,
    // gets a separate statement that is not cached, so the two cursors never share state.
    if (kept->in_use) return prepare(db, sql);
    kept->in_use = true;
    return Statement(db, kept->stmt, kept.get());
  }
  ASSIGN_OR_RETURN(Statement fresh, prepare(db, sql));
  db.kept_.push_back(
      std::make_unique<Database::KeptStatement>(Database::KeptStatement{std::string(sql), fresh.stmt_, true, false}));
  fresh.kept_ = db.kept_.back().get();
  return fresh;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // The cache was dropped while this statement was borrowed, so this holder owns the entry and
  // frees both the statement and the entry.
  if (kept_ != nullptr && kept_->dropped) {
    sqlite3_finalize(stmt_);
    delete kept_;
  } else if (kept_ != nullptr) {
    // Back to the kept ones as a fresh statement: no row pending, no values bound.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    kept_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

namespace {
std::string bind_failure(sqlite3* db, int rc) {
  // An out-of-range parameter index gets a fixed message; every other code takes the connection's
  // message.
  return rc == SQLITE_RANGE ? "column index out of range" : sqlite3_errmsg(db);
}
}  // namespace

void Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after this call.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // Only the first failure is kept, so later binders cannot hide its cause.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = bind_failure(db_->handle(), rc);
}

void Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  if (value) {
    bind_text(index, *value);
  } else {
    bind_null(index);
  }
}

void Statement::bind_optional_int64(int index, const std::optional<std::int64_t>& value) {
  if (value) {
    bind_int64(index, *value);
  } else {
    bind_null(index);
  }
}

void Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = bind_failure(db_->handle(), rc);
}

void Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = bind_failure(db_->handle(), rc);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<bool> Statement::step() {
  // A recorded bind failure keeps the statement from running with a parameter missing.
  if (bind_error_) return error(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error(db_->last_error());
}

Status Statement::run() {
  for (;;) {
    ASSIGN_OR_RETURN(bool row, step());
    if (!row) return ok_status();
  }
}

namespace {
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

Error Statement::type_error(int index, int actual) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return error(std::string("Invalid column type ") + type_name(actual) + " at index: " + std::to_string(index) +
               ", name: " + (name != nullptr ? name : ""));
}

Status Statement::column_text_into(int index, std::string& out) const {
  const int type = sqlite3_column_type(stmt_, index);
  // There is no coercion: an integer or NULL column fails here instead of being converted to text.
  if (type != SQLITE_TEXT) return type_error(index, type);
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // SQLite can give a null pointer for empty text, which reads here as an empty value; the byte
  // count also covers text that holds zero bytes.
  const std::string_view value(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  if (!is_valid_utf8(value)) {
    return error("Invalid UTF-8 text at index: " + std::to_string(index));
  }
  // On any failure `out` is left as it was.
  out.assign(value);
  return ok_status();
}

Status Statement::column_optional_text_into(int index, std::optional<std::string>& out) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
    out.reset();
    return ok_status();
  }
  if (!out) out.emplace();
  return column_text_into(index, *out);
}

Result<std::string> Statement::column_text(int index) const {
  std::string value;
  RETURN_IF_ERROR(column_text_into(index, value));
  return value;
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::int64_t>();
  ASSIGN_OR_RETURN(std::int64_t value, column_int64(index));
  return std::optional<std::int64_t>(value);
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  std::optional<std::string> value;
  RETURN_IF_ERROR(column_optional_text_into(index, value));
  return value;
}

Result<std::optional<std::string_view>> Statement::column_optional_text_bytes(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return std::optional<std::string_view>();
  if (type != SQLITE_TEXT) return type_error(index, type);
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // The view points into SQLite's buffer and is valid only until the next step, reset or finalise.
  return std::optional<std::string_view>(std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(size)));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER) return type_error(index, type);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

// started_ is set only when this object turned keeping on, so a nested one neither turns it on nor
// drops the enclosing run's cache.
KeptStatements::KeptStatements(Database& db) : db_(db), started_(!db.keeps_statements()) {
  if (started_) db_.keep_statements();
}

KeptStatements::~KeptStatements() {
  if (started_) db_.drop_kept_statements();
}

namespace {
// Rolls back the transaction when it is still open as this goes. Some failures end it on their
// own: a rollback then has nothing left to undo and is not run.
struct RollbackUnlessEnded {
  Database& db;
  ~RollbackUnlessEnded() {
    // An autocommit value of 0 means a transaction is still open; the rollback's result is
    // dropped, since a destructor has nowhere to report it.
    if (sqlite3_get_autocommit(db.handle()) == 0) (void)db.execute_kept("ROLLBACK");
  }
};
}  // namespace

Status run_in_transaction(Database& db, const std::function<Status()>& body) {
  // IMMEDIATE takes the write lock at BEGIN, so a conflicting writer fails here rather than
  // partway through body.
  RETURN_IF_ERROR(db.execute_kept("BEGIN IMMEDIATE"));
  // The guard is made only after BEGIN succeeds, so a failed begin never triggers a rollback.
  RollbackUnlessEnded rollback{db};
  RETURN_IF_ERROR(body());
  // After a successful COMMIT the connection is back in autocommit and the guard does nothing; if
  // COMMIT fails with the transaction still open, the guard rolls it back.
  return db.execute_kept("COMMIT");
}

Result<std::string> query_single_text(Database& db, std::string_view sql, std::string_view param) {
  // This statement is prepared anew on each call and is never taken from the kept ones.
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, sql));
  stmt.bind_text(1, param);
  ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return error(kNoRowsMessage);
  return stmt.column_text(0);
}

}  // namespace quorvane
