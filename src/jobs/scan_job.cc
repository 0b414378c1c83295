#include "jobs/scan_job.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/durability.h"
#include "database/ids.h"
#include "database/index_writes.h"
#include "database/queries.h"
#include "jobs/folder_walk.h"
#include "parsers/hash.h"
#include "platform/paths.h"
#include "records/text.h"

namespace quorvane {

namespace {

// The metadata of `path`, links followed, into `file`; false when it cannot be read.
bool read_metadata(const std::string& path, ScannedFile& file) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return false;
  file.size = st.stx_size;
  if (st.stx_mask & STATX_BTIME) file.created_at = file_time_to_rfc3339(st.stx_btime);
  if (st.stx_mask & STATX_MTIME) file.modified_at = file_time_to_rfc3339(st.stx_mtime);
  return true;
}

// Everything the index keeps of the file at `path`; nothing when some part cannot be read or the
// path or its name is not valid UTF-8.
std::optional<ScannedFile> read_scanned_file(const std::string& path) {
  ScannedFile file;
  if (!read_metadata(path, file)) return std::nullopt;
  Result<std::string> sha256 = sha256_file(path);
  if (!sha256.ok()) return std::nullopt;
  const std::optional<std::string> name = try_utf8_str(std::string_view(path).substr(path.rfind('/') + 1));
  if (!is_valid_utf8(path) || !name || name->empty()) return std::nullopt;
  file.path = path;
  file.name = *name;
  file.extension = ascii_lower(file_name_extension(*name).value_or(""));
  file.sha256 = std::move(sha256).value();
  return file;
}

// Inserts or refreshes the row of one read file; the caller holds the store lock.
Status index_file(Database& db, std::string_view workspace_id, const ScannedFile& file) {
  ASSIGN_OR_RETURN(std::optional<IndexedFile> row, find_indexed_file(db, workspace_id, file.path));
  if (!row) return insert_scanned_file(db, workspace_id, file);

  const bool changed = row->sha256 != file.sha256;
  const std::string status =
      (changed || row->status == file_status::kMissing) ? std::string(file_status::kUnanalysed) : row->status;
  RETURN_IF_ERROR(refresh_scanned_file(db, row->id, file, status, changed));
  // A case-only rename on disk: keep the row but follow the file, or it could never be read again.
  RETURN_IF_ERROR(follow_case_rename(db, row->id, file.path));
  if (changed) RETURN_IF_ERROR(delete_stored_analysis(db, row->id));
  return ok_status();
}

// What the walk found: the supported files in the order met, and the entries it could not read.
struct WalkOutcome {
  std::vector<std::string> supported;
  std::uint64_t skipped = 0;
};

// The walk of the resolved folder without the store lock; stops on a cancel or past the limit.
Result<WalkOutcome> find_supported_files(AppState& state, const std::string& root, bool subdirectories) {
  WalkOutcome found;
  bool cancelled = false;
  walk_folder(root, subdirectories, [&](const WalkItem& item) {
    if (state.cancelFlag.load()) {
      cancelled = true;
      return false;
    }
    if (item.kind == WalkItem::Kind::kError) {
      ++found.skipped;
      return true;
    }
    if (item.kind != WalkItem::Kind::kRegularFile || !supported_extension(item.name)) return true;
    found.supported.push_back(item.path);
    return found.supported.size() <= kMaxScanFiles;
  });
  if (cancelled) return error("扫描已取消；已发现 " + decimal(found.supported.size()) + " 个受支持文件。");
  if (found.supported.size() > kMaxScanFiles) return error("此文件夹包含超过 10000 个受支持文件，请缩小扫描范围。");
  return found;
}

// Walked paths equal but for ASCII case share one row of the index. The one that holds the row's
// path byte for byte keeps the row, whatever the listing order; when none does, the first listed
// takes it as a case-only rename. Answers, for each path, whether it is passed over.
Result<std::vector<bool>> pass_over_case_twins(AppState& state, std::string_view workspace_id,
                                               const std::vector<std::string>& paths) {
  std::unordered_map<std::string, std::vector<std::size_t>> by_key;
  for (std::size_t i = 0; i < paths.size(); ++i) by_key[ascii_lower(paths[i])].push_back(i);
  std::vector<bool> passed_over(paths.size(), false);
  std::optional<StoreGuard> store;
  for (const auto& [key, group] : by_key) {
    if (group.size() < 2) continue;
    if (!store) {
      ASSIGN_OR_RETURN(StoreGuard guard, lock_database(state));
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

// The index pass: reads and indexes each walked file, one store section per file, and adds what
// it cannot read to `walk.skipped`. Answers the indexed paths, ASCII-lower as the index compares them.
Result<std::unordered_set<std::string>> index_walked_files(AppState& state, const AppHandle& app,
                                                           std::string_view workspace_id, WalkOutcome& walk) {
  // Linux allows "A.pdf" beside "a.pdf", but the index holds one row for both: one of them is skipped.
  ASSIGN_OR_RETURN(const std::vector<bool> twins, pass_over_case_twins(state, workspace_id, walk.supported));
  const std::uint64_t total = walk.supported.size();
  std::unordered_set<std::string> indexed_keys;
  for (std::size_t i = 0; i < walk.supported.size(); ++i) {
    if (state.cancelFlag.load()) return error("扫描已取消；已索引 " + decimal(i) + " 个文件。");
    const std::optional<ScannedFile> file = twins[i] ? std::nullopt : read_scanned_file(walk.supported[i]);
    if (!file) {
      ++walk.skipped;
      continue;
    }
    indexed_keys.insert(ascii_lower(file->path));
    {
      ASSIGN_OR_RETURN(StoreGuard store, lock_database(state));
      RelaxedDurability relaxed(store.db());
      RETURN_IF_ERROR(index_file(store.db(), workspace_id, *file));
    }
    emit_progress(app, progress_phase::kScan, i + 1, total);
  }
  return indexed_keys;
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
    RETURN_IF_ERROR(set_duplicate_of(db, f.id, duplicate_of));
    f.duplicateOf = std::move(duplicate_of);
  }
  return files;
}

// The end of a complete index pass, under one store section: vanished files, duplicate marks, the
// activity entry, and the answer.
Result<ScanResult> finish_scan(AppState& state, std::string_view workspace_id,
                               const std::unordered_set<std::string>& indexed_keys, std::uint64_t skipped) {
  ASSIGN_OR_RETURN(StoreGuard store, lock_database(state));
  ScanResult result;
  {
    RelaxedDurability relaxed(store.db());
    RETURN_IF_ERROR(mark_vanished(store.db(), workspace_id, indexed_keys));
    // Read under this same lock, so it is the list the answer gives.
    ASSIGN_OR_RETURN(result.files, mark_duplicates(store.db(), workspace_id));
  }
  if (skipped > 0) {
    result.warnings.push_back("有 " + decimal(skipped) + " 个文件或目录无法读取，已跳过。请检查权限后重新扫描。");
  }
  // The activity entry commits with FULL, which syncs every relaxed commit before it.
  RETURN_IF_ERROR(insert_activity(store.db(), std::string(workspace_id), activity_kind::kScan,
                                  "扫描文件夹：" + decimal(indexed_keys.size()) + " 个文件，跳过 " + decimal(skipped) +
                                      " 项。"));
  result.scanned = result.files.size();
  return result;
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
  ASSIGN_OR_RETURN(const JobRun run, start_job_run(*state));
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

  ASSIGN_OR_RETURN(WalkOutcome walk, find_supported_files(*state, *root, settings.scanSubdirectories));
  ASSIGN_OR_RETURN(const std::unordered_set<std::string> indexed_keys,
                   index_walked_files(*state, app, workspace_id, walk));
  return finish_scan(*state, workspace_id, indexed_keys, walk.skipped);
}

}  // namespace quorvane
