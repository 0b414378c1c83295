#include "jobs/scan_job.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/durability.h"
#include "database/ids.h"
#include "database/queries.h"
#include "database/store.h"
#include "jobs/folder_walk.h"
#include "parsers/hash.h"
#include "platform/paths.h"
#include "records/text.h"

namespace quorvane {

namespace {

struct FileFacts {
  std::uint64_t size = 0;
  std::optional<std::string> created_at;
  std::optional<std::string> modified_at;
};

Result<FileFacts> read_metadata(const std::string& path) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return error("stat failed");
  }
  FileFacts facts;
  facts.size = st.stx_size;
  if (st.stx_mask & STATX_BTIME) facts.created_at = file_time_to_rfc3339(st.stx_btime);
  if (st.stx_mask & STATX_MTIME) facts.modified_at = file_time_to_rfc3339(st.stx_mtime);
  return facts;
}

// Inserts or refreshes the row of one hashed file; the caller holds the store lock.
Status index_file(Database& db, std::string_view workspace_id, const std::string& path, const std::string& name,
                  const std::string& extension, const FileFacts& facts, const std::string& sha256) {
  ASSIGN_OR_RETURN(std::optional<IndexedFile> row, find_indexed_file(db, workspace_id, path));
  if (!row) {
    ASSIGN_OR_RETURN(Statement insert,
                     Statement::prepare_kept(db,
                                             "INSERT INTO files(id,workspace_id,path,name,extension,size,created_at,"
                                             "modified_at,sha256,status) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'unanalysed')"));
    insert.bind_text(1, new_id());
    insert.bind_text(2, workspace_id);
    insert.bind_text(3, path);
    insert.bind_text(4, name);
    insert.bind_text(5, extension);
    insert.bind_int64(6, static_cast<std::int64_t>(facts.size));
    insert.bind_optional_text(7, facts.created_at);
    insert.bind_optional_text(8, facts.modified_at);
    insert.bind_text(9, sha256);
    return insert.run();
  }

  const bool changed = row->sha256 != sha256;
  const std::string status =
      (changed || row->status == file_status::kMissing) ? std::string(file_status::kUnanalysed) : row->status;
  ASSIGN_OR_RETURN(Statement update,
                   Statement::prepare_kept(db,
                                           "UPDATE files SET name=?2,extension=?3,size=?4,created_at=?5,modified_at=?6,"
                                           "sha256=?7,status=?8,extract_error=CASE WHEN ?9 THEN NULL ELSE extract_error "
                                           "END WHERE id=?1"));
  update.bind_text(1, row->id);
  update.bind_text(2, name);
  update.bind_text(3, extension);
  update.bind_int64(4, static_cast<std::int64_t>(facts.size));
  update.bind_optional_text(5, facts.created_at);
  update.bind_optional_text(6, facts.modified_at);
  update.bind_text(7, sha256);
  update.bind_text(8, status);
  update.bind_int64(9, changed ? 1 : 0);
  RETURN_IF_ERROR(update.run());

  // A case-only rename on disk: keep the row but follow the file, or it could never be read again.
  ASSIGN_OR_RETURN(Statement repath,
                   Statement::prepare_kept(db, "UPDATE files SET path=?2 WHERE id=?1 AND path<>?2 COLLATE BINARY"));
  repath.bind_text(1, row->id);
  repath.bind_text(2, path);
  RETURN_IF_ERROR(repath.run());

  if (changed) {
    ASSIGN_OR_RETURN(Statement drop, Statement::prepare_kept(db, "DELETE FROM analysis_results WHERE file_id=?1"));
    drop.bind_text(1, row->id);
    RETURN_IF_ERROR(drop.run());
  }
  return ok_status();
}

// True when a row of the workspace holds exactly `path`, letter case included. The column compares
// with case ignored: the first test finds the row through the index, the second checks its bytes.
Result<bool> holds_exact_path(Database& db, std::string_view workspace_id, const std::string& path) {
  ASSIGN_OR_RETURN(Statement query, Statement::prepare_kept(db, "SELECT 1 FROM files WHERE workspace_id=?1 AND path=?2 "
                                                                "AND path=?2 COLLATE BINARY"));
  query.bind_text(1, workspace_id);
  query.bind_text(2, path);
  return query.step();
}

// Walked paths equal but for ASCII case share one row of the index. The one that holds the row's
// path byte for byte keeps the row, whatever the listing order; when none does, the first listed
// takes it as a case-only rename. Answers, for each path, whether it is passed over.
Result<std::vector<bool>> pass_over_case_twins(const SharedAppState& state, std::string_view workspace_id,
                                               const std::vector<std::string>& paths) {
  std::unordered_map<std::string, std::vector<std::size_t>> by_key;
  for (std::size_t i = 0; i < paths.size(); ++i) by_key[ascii_lower(paths[i])].push_back(i);
  std::vector<bool> passed_over(paths.size(), false);
  std::optional<StoreGuard> store;
  for (const auto& [key, group] : by_key) {
    if (group.size() < 2) continue;
    if (!store) {
      ASSIGN_OR_RETURN(StoreGuard guard, lock_database(*state));
      store.emplace(std::move(guard));
    }
    std::size_t keeper = group.front();
    for (std::size_t i : group) {
      ASSIGN_OR_RETURN(bool exact, holds_exact_path(store->db(), workspace_id, paths[i]));
      if (exact) {
        keeper = i;
        break;
      }
    }
    for (std::size_t i : group) passed_over[i] = i != keeper;
  }
  return passed_over;
}

Status mark_vanished(Database& db, std::string_view workspace_id, const std::unordered_set<std::string>& indexed_keys) {
  std::vector<std::pair<std::string, std::string>> present;
  {
    ASSIGN_OR_RETURN(Statement query, prepare_present_files_query(db));
    query.bind_text(1, workspace_id);
    for (;;) {
      ASSIGN_OR_RETURN(auto row, next_present_file_row(query));
      if (!row) break;
      present.push_back(std::move(*row));
    }
  }
  for (const auto& [id, path] : present) {
    if (!indexed_keys.count(ascii_lower(path))) RETURN_IF_ERROR(mark_file_missing(db, id));
  }
  return ok_status();
}

// Marks each file whose content an earlier one (in list order) has; answers the workspace's file
// list as it then stands.
Result<std::vector<FileRecord>> mark_duplicates(Database& db, std::string_view workspace_id) {
  ASSIGN_OR_RETURN(std::vector<FileRecord> files, load_workspace_files(db, workspace_id));
  std::unordered_map<std::string, std::string> first_by_hash;
  for (FileRecord& f : files) {
    std::optional<std::string> duplicate_of;
    auto [it, inserted] = first_by_hash.emplace(f.sha256, f.id);
    if (!inserted) duplicate_of = it->second;
    // A row that already carries the right mark is left alone: the outcome is the same, and a
    // commit per unchanged row would cost a scan of many small files most of its time.
    if (f.duplicateOf == duplicate_of) continue;
    ASSIGN_OR_RETURN(Statement update, Statement::prepare_kept(db, "UPDATE files SET duplicate_of=?2 WHERE id=?1"));
    update.bind_text(1, f.id);
    update.bind_optional_text(2, duplicate_of);
    RETURN_IF_ERROR(update.run());
    f.duplicateOf = std::move(duplicate_of);
  }
  return files;
}

}  // namespace

std::optional<std::string> file_time_to_rfc3339(const std::optional<struct statx_timestamp>& time) {
  if (!time || time->tv_nsec >= 1000000000u) return std::nullopt;
  return format_rfc3339(time->tv_sec, time->tv_nsec);
}

std::string format_folder_unreadable(std::string_view cause) {
  return "Workspace 文件夹无法访问：" + std::string(cause);
}

std::optional<std::string> try_utf8_str(std::string_view name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> supported_extension(std::string_view name) {
  const std::optional<std::string_view> ext = file_name_extension(name);
  if (!ext || !is_valid_utf8(*ext)) return std::nullopt;
  std::string lower = ascii_lower(*ext);
  if (lower == "pdf" || lower == "txt" || lower == "docx" || lower == "pptx") return lower;
  return std::nullopt;
}

Result<ScanResult> run_scan_job(const SharedAppState& state, const AppHandle& app, std::string_view workspace_id) {
  std::optional<JobGuard> job = state->jobLock.try_lock();
  if (!job) return error("已有扫描或分析任务正在运行。");
  state->cancelFlag.store(false);
  // Declared before every store guard of the run, so it goes last, once the store lock is free.
  JobStatements statements(*state);

  Workspace workspace;
  Settings settings;
  {
    ASSIGN_OR_RETURN(StoreGuard store, lock_database(*state));
    ASSIGN_OR_RETURN(workspace, get_workspace(store.db(), workspace_id));
    ASSIGN_OR_RETURN(settings, load_settings(store.db()));
  }
  if (!workspace.rootPath) return error("请先选择 Workspace 文件夹。");
  Result<std::string> root = canonical_path(*workspace.rootPath);
  if (!root.ok()) return error(format_folder_unreadable(root.message()));

  std::vector<std::string> supported;
  std::uint64_t skipped = 0;
  bool cancelled = false;
  walk_folder(*root, settings.scanSubdirectories, [&](const WalkItem& item) {
    if (state->cancelFlag.load()) {
      cancelled = true;
      return false;
    }
    if (item.kind == WalkItem::Kind::kError) {
      ++skipped;
      return true;
    }
    if (item.kind != WalkItem::Kind::kRegularFile || !supported_extension(item.name)) return true;
    supported.push_back(item.path);
    return supported.size() <= kMaxScanFiles;
  });
  if (cancelled) return error("扫描已取消；已发现 " + decimal(supported.size()) + " 个受支持文件。");
  if (supported.size() > kMaxScanFiles) return error("此文件夹包含超过 10000 个受支持文件，请缩小扫描范围。");

  const std::uint64_t total = supported.size();
  // Linux allows "A.pdf" beside "a.pdf", but the index holds one row for both: one of them is skipped.
  Result<std::vector<bool>> twins = pass_over_case_twins(state, workspace_id, supported);
  if (!twins.ok()) return error(db_error_to_string(std::move(twins).take_error()));
  std::unordered_set<std::string> indexed_keys;  // ASCII-lower paths, as the index compares them
  for (std::size_t i = 0; i < supported.size(); ++i) {
    if (state->cancelFlag.load()) return error("扫描已取消；已索引 " + decimal(i) + " 个文件。");
    const std::string& path = supported[i];
    if ((*twins)[i]) {
      ++skipped;
      continue;
    }
    Result<FileFacts> facts = read_metadata(path);
    if (!facts.ok()) {
      ++skipped;
      continue;
    }
    Result<std::string> sha256 = sha256_file(path);
    if (!sha256.ok()) {
      ++skipped;
      continue;
    }
    const std::size_t slash = path.rfind('/');
    const std::optional<std::string> name = try_utf8_str(std::string_view(path).substr(slash + 1));
    if (!is_valid_utf8(path) || !name || name->empty()) {
      ++skipped;
      continue;
    }
    const std::string extension = ascii_lower(file_name_extension(*name).value_or(""));
    indexed_keys.insert(ascii_lower(path));
    {
      ASSIGN_OR_RETURN(StoreGuard store, lock_database(*state));
      RelaxedDurability relaxed(store.db());
      Status s = index_file(store.db(), workspace_id, path, *name, extension, *facts, *sha256);
      if (!s.ok()) return error(db_error_to_string(std::move(s).take_error()));
    }
    emit_progress(app, progress_phase::kScan, i + 1, total);
  }

  ASSIGN_OR_RETURN(StoreGuard store, lock_database(*state));
  // Read under this same lock, so it is the list the answer gives.
  std::vector<FileRecord> files;
  {
    RelaxedDurability relaxed(store.db());
    if (Status s = mark_vanished(store.db(), workspace_id, indexed_keys); !s.ok()) {
      return error(db_error_to_string(std::move(s).take_error()));
    }
    Result<std::vector<FileRecord>> marked = mark_duplicates(store.db(), workspace_id);
    if (!marked.ok()) return error(db_error_to_string(std::move(marked).take_error()));
    files = std::move(marked).value();
  }
  // The activity entry commits with FULL, which syncs every relaxed commit before it.
  ScanResult result;
  if (skipped > 0) {
    result.warnings.push_back("有 " + decimal(skipped) + " 个文件或目录无法读取，已跳过。请检查权限后重新扫描。");
  }
  RETURN_IF_ERROR(insert_activity(store.db(), std::string(workspace_id), activity_kind::kScan,
                                  "扫描文件夹：" + decimal(indexed_keys.size()) + " 个文件，跳过 " + decimal(skipped) +
                                      " 项。"));
  result.files = std::move(files);
  result.scanned = result.files.size();
  return result;
}

}  // namespace quorvane
