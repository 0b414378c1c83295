#include "commands/update_analysis.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "analysis/naming.h"
#include "commands/edit_locks.h"
#include "database/queries.h"
#include "database/workspace_edits.h"
#include "records/text.h"

namespace quorvane {
namespace {

constexpr const char* kManualSummary = "用户手动修改了分析建议。";

// Each field of a correction with the field of the analysis it replaces.
constexpr std::array<std::pair<std::optional<std::string> AnalysisPatch::*, std::string FileAnalysis::*>, 8>
    kPatchFields{{
        {&AnalysisPatch::detectedProject, &FileAnalysis::detectedProject},
        {&AnalysisPatch::documentType, &FileAnalysis::documentType},
        {&AnalysisPatch::title, &FileAnalysis::title},
        {&AnalysisPatch::version, &FileAnalysis::version},
        {&AnalysisPatch::authorOrOwner, &FileAnalysis::authorOrOwner},
        {&AnalysisPatch::detectedDate, &FileAnalysis::detectedDate},
        {&AnalysisPatch::suggestedName, &FileAnalysis::suggestedName},
        {&AnalysisPatch::suggestedFolder, &FileAnalysis::suggestedFolder},
    }};

}  // namespace

Result<FileRecord> update_analysis(AppState& state, std::string_view file_id, const AnalysisPatch& patch) {
  return run_edit(state, "扫描或分析任务运行期间不能修改建议。", [&](Database& db) -> Result<FileRecord> {
    ASSIGN_OR_RETURN(FileRecord file, get_file(db, file_id));
    // A vanished file is left out of the list; a correction would bring it back until the next scan.
    if (file.status == file_status::kMissing) return error("文件索引不存在，请重新扫描。");
    ASSIGN_OR_RETURN(Workspace workspace, get_workspace(db, file.workspaceId));
    if (!file.analysis.has_value()) return error("请先分析文件。");

    FileAnalysis analysis = *file.analysis;
    // A given text replaces the field, trimmed of Unicode White_Space at both ends.
    for (const auto& [from, to] : kPatchFields) {
      if ((patch.*from).has_value()) analysis.*to = std::string(trim_white_space(*(patch.*from)));
    }
    // A typed name is kept as typed; otherwise the corrected fields reach the name through the template.
    if (!patch.suggestedName.has_value()) {
      ASSIGN_OR_RETURN(analysis.suggestedName, render_naming_template(workspace.namingTemplate, analysis));
    }
    RETURN_IF_ERROR(check_suggested_name(analysis.suggestedName, file.extension));
    RETURN_IF_ERROR(check_suggested_folder(analysis.suggestedFolder));
    analysis.reasoningSummary = kManualSummary;
    analysis.provider = analysis_provider::kManual;

    RETURN_IF_ERROR(store_analysis(db, analysis, status_for_name(analysis.suggestedName, file.name), file.extractError));
    RETURN_IF_ERROR(delete_workspace_previews(db, file.workspaceId));
    return get_file(db, file_id);
  });
}

}  // namespace quorvane
