#include "database/durability.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <string>

namespace quorvane {

namespace {

constexpr int kDefaultCheckpointPages = 1000;
constexpr std::int64_t kFewestJobCheckpointPages = 100;
constexpr std::int64_t kMostJobCheckpointPages = 10000;

// Free bytes of the file system that holds the store; 0 when unknown.
std::int64_t free_bytes_beside(const char* file) {
  if (file == nullptr || file[0] == '\0') return 0;
  std::string folder(file);
  const std::size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return 0;
  return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

std::int64_t page_size(Database& db) {
  Result<Statement> query = Statement::prepare(db, "PRAGMA page_size");
  if (!query.ok()) return 4096;
  Result<bool> row = query->step();
  if (!row.ok() || !*row) return 4096;
  Result<std::int64_t> size = query->column_int64(0);
  return size.ok() && *size > 0 ? *size : 4096;
}

}  // namespace

// A failed switch leaves the stricter mode in place, which only costs time.
RelaxedDurability::RelaxedDurability(Database& db) : db_(db) { (void)db_.execute("PRAGMA synchronous=NORMAL"); }

RelaxedDurability::~RelaxedDurability() { (void)db_.execute("PRAGMA synchronous=FULL"); }

void use_default_log(Database& db) {
  (void)sqlite3_wal_autocheckpoint(db.handle(), kDefaultCheckpointPages);
  (void)db.execute("PRAGMA journal_size_limit=" + std::to_string(kLogSizeLimitBytes));
}

void use_job_log(Database& db) {
  const std::int64_t pages = std::clamp(free_bytes_beside(sqlite3_db_filename(db.handle(), "main")) / 4 / page_size(db),
                                        kFewestJobCheckpointPages, kMostJobCheckpointPages);
  (void)sqlite3_wal_autocheckpoint(db.handle(), static_cast<int>(pages));
  (void)db.execute("PRAGMA journal_size_limit=-1");
}

void end_job_log(Database& db) {
  use_default_log(db);
  // A short log is left to the default checkpoints; a long one is written back and cut now.
  const char* file = sqlite3_db_filename(db.handle(), "main");
  struct stat st {};
  if (file == nullptr || file[0] == '\0') return;
  if (::stat((std::string(file) + "-wal").c_str(), &st) != 0 || st.st_size <= kLogSizeLimitBytes) return;
  (void)db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace quorvane
