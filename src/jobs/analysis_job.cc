/*
 * Runs one analysis pass over a workspace. It loads the workspace, settings and file list in one
 * short locked section and narrows the list to the requested ids. Then, for each file, it rechecks
 * the file on disk, extracts its text, analyses it and commits the result in a locked section of
 * its own. The selection helpers pick requested files while keeping list order, and
 * run_analysis_job rejects unknown ids before using them. The shared cancel flag is polled before
 * each file and checked again when extraction fails.
 */
#include "jobs/analysis_job.h"

#include <sys/stat.h>

#include "analysis/local_analysis.h"
#include "analysis/version.h"
#include "database/durability.h"
#include "database/queries.h"
#include "parsers/extract.h"
#include "parsers/hash.h"
#include "records/text.h"

namespace quorvane {

namespace {

// `analyzed` counts only files whose results were committed before the cancel.
std::string cancelled_message(std::uint64_t analyzed) {
  return "分析已取消；已完成 " + decimal(analyzed) + " 个文件。";
}

}  // namespace

// The listed ids are gathered once, so each requested id costs one set lookup; an empty request
// answers false.
bool has_unknown_file_id(const std::set<std::string>& requested, const std::vector<FileRecord>& files) {
  std::set<std::string> listed;
  for (const FileRecord& f : files) listed.insert(f.id);
  for (const std::string& id : requested) {
    if (!listed.count(id)) return true;
  }
  return false;
}

// `position` advances for every file examined, matched or not, so a later call resumes after the
// last match; once it reaches files.size() every call answers nothing.
std::optional<FileRecord> next_requested_file(const std::vector<FileRecord>& files,
                                              const std::set<std::string>& requested, std::size_t& position) {
  while (position < files.size()) {
    const FileRecord& f = files[position++];
    if (requested.count(f.id)) return f;
  }
  return std::nullopt;
}

// For listed ids a, b, c and requested {c, a}, the answer is a then c.
std::vector<FileRecord> select_requested_files(const std::vector<FileRecord>& files,
                                               const std::set<std::string>& requested) {
  std::vector<FileRecord> out;
  std::size_t position = 0;
  while (std::optional<FileRecord> f = next_requested_file(files, requested, position)) out.push_back(std::move(*f));
  return out;
}

Result<AnalyzeResult> run_analysis_job(const SharedAppState& state, const AppHandle& app,
                                       std::string_view workspace_id,
                                       const std::optional<std::vector<std::string>>& file_ids) {
  ASSIGN_OR_RETURN(const JobRun run, start_job_run(*state));

  Workspace workspace;
  Settings settings;
  std::vector<FileRecord> listed;
  {
    ASSIGN_OR_RETURN(StoreGuard store, lock_database(*state));
    ASSIGN_OR_RETURN(workspace, get_workspace(store.db(), workspace_id));
    ASSIGN_OR_RETURN(settings, load_settings(store.db()));
    ASSIGN_OR_RETURN(listed, load_workspace_files(store.db(), workspace_id));
  }

  std::vector<FileRecord> selection;
  if (!file_ids) {
    selection = listed;
  } else {
    const std::set<std::string> requested(file_ids->begin(), file_ids->end());
    // The set already folds duplicate ids, so more distinct ids than listed files must include an
    // unknown one; for example, 4 requested against 3 listed is refused without the scan.
    if (requested.size() > listed.size() || has_unknown_file_id(requested, listed)) {
      return error("所选文件不属于当前 Workspace。");
    }
    selection = select_requested_files(listed, requested);
  }
  // Reached both for an empty workspace and for an empty `file_ids` vector.
  if (selection.empty()) return error("当前没有可分析的文件。");
  // The cap applies only to the remote provider; with it, 101 files are refused before any work
  // starts.
  if (settings.aiProvider == analysis_provider::kOpenAi && selection.size() > kMaxRemoteAnalysisFiles) {
    return error("云端 AI 单次最多分析 100 个文件，请先选择分析范围。");
  }

  // Numbered over the whole list, so one file of a group gets the number it has among all.
  const auto versions = infer_group_versions(listed);
  const std::uint64_t total = selection.size();
  std::uint64_t analyzed = 0;
  for (std::size_t i = 0; i < selection.size(); ++i) {
    const FileRecord& file = selection[i];
    if (state->cancelFlag.load()) return error(cancelled_message(analyzed));

    struct stat st {};
    // A vanished or changed file ends the whole run, but the analyses committed for earlier files
    // stay stored.
    if (stat(file.path.c_str(), &st) != 0) return error(file.name + " 已变化，请重新扫描。");
    ASSIGN_OR_RETURN(std::string sha256, sha256_file(file.path));
    if (sha256 != file.sha256) return error(file.name + " 已变化，请重新扫描。");

    emit_progress(app, progress_phase::kExtract, i + 1, total);
    Result<std::string> text = extract_text(file.path, file.extension, &state->cancelFlag);
    // A cancel met inside the file ends the run as one met before it: nothing stored for it.
    if (!text.ok() && state->cancelFlag.load()) return error(cancelled_message(analyzed));
    const auto version = versions.find(file.id);
    // A failed extraction is still analysed, with empty text, so the file gets a stored result and
    // a parse-failed status.
    FileAnalysis analysis =
        analyze_document(file, workspace, text.ok() ? std::string_view(*text) : std::string_view(),
                         version != versions.end() ? std::optional<std::uint64_t>(version->second) : std::nullopt,
                         settings);
    std::string status;
    std::optional<std::string> extract_error;
    if (!text.ok()) {
      analysis.reasoningSummary += " 文本提取状态：" + text.message();
      status = file_status::kParseFailed;
      extract_error = text.message();
    } else {
      // A suggestion equal to the current name is stored as no change.
      status = analysis.suggestedName == file.name ? file_status::kNoChange : file_status::kSuggested;
    }
    {
      ASSIGN_OR_RETURN(StoreGuard store, lock_database(*state));
      // The relaxed durability covers only this locked section, as the store's opening expects of
      // the jobs.
      RelaxedDurability relaxed(store.db());
      // The analysis and the status it implies commit together: never one without the other.
      RETURN_IF_ERROR(run_in_transaction(store.db(),
                                         [&] { return store_analysis(store.db(), analysis, status, extract_error); }));
    }
    ++analyzed;
    emit_progress(app, progress_phase::kAnalyze, i + 1, total);
  }

  // Reached only when every selected file was stored, so `analyzed` equals `total` here.
  ASSIGN_OR_RETURN(StoreGuard store, lock_database(*state));
  RETURN_IF_ERROR(insert_activity(store.db(), std::string(workspace_id), activity_kind::kAnalyze,
                                  "分析 " + decimal(analyzed) + " 个文件并生成命名建议。"));
  AnalyzeResult result;
  result.analyzed = analyzed;
  // The whole workspace list is reloaded, not just the selection, so every row carries its freshly
  // stored status.
  ASSIGN_OR_RETURN(result.files, load_workspace_files(store.db(), workspace_id));
  return result;
}

}  // namespace quorvane
