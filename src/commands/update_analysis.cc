#include "commands/update_analysis.h"

#include <optional>
#include <string>

#include "analysis/naming.h"
#include "commands/edit_locks.h"
#include "database/queries.h"
#include "database/workspace_edits.h"
#include "records/text.h"

namespace quorvane {
namespace {

constexpr const char* kManualSummary = "用户手动修改了分析建议。";

// A given text replaces the field, trimmed of Unicode White_Space at both ends.
void apply(std::string& field, const std::optional<std::string>& value) {
  if (value.has_value()) field = std::string(trim_white_space(*value));
}

}  // namespace

Result<FileRecord> update_analysis(AppState& state, std::string_view file_id, const AnalysisPatch& patch) {
  return run_edit(state, "扫描或分析任务运行期间不能修改建议。", [&](Database& db) -> Result<FileRecord> {
    ASSIGN_OR_RETURN(FileRecord file, get_file(db, file_id));
    // A vanished file is left out of the list; a correction would bring it back until the next scan.
    if (file.status == file_status::kMissing) return error("文件索引不存在，请重新扫描。");
    ASSIGN_OR_RETURN(Workspace workspace, get_workspace(db, file.workspaceId));
    if (!file.analysis.has_value()) return error("请先分析文件。");

    FileAnalysis analysis = *file.analysis;
    apply(analysis.detectedProject, patch.detectedProject);
    apply(analysis.documentType, patch.documentType);
    apply(analysis.title, patch.title);
    apply(analysis.version, patch.version);
    apply(analysis.authorOrOwner, patch.authorOrOwner);
    apply(analysis.detectedDate, patch.detectedDate);
    apply(analysis.suggestedName, patch.suggestedName);
    apply(analysis.suggestedFolder, patch.suggestedFolder);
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
