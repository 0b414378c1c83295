/*
 * Replaces a workspace's naming template under the edit lock discipline. The workspace's previews
 * are dropped, and each automatically analysed file gets its suggested name re-rendered and its
 * status stored again.
 */
#include "commands/naming_template_command.h"

#include <string>

#include "analysis/naming.h"
#include "commands/edit_locks.h"
#include "database/queries.h"
#include "database/workspace_edits.h"

namespace quorvane {

Result<Workspace> set_workspace_naming_template(AppState& state, std::string_view workspace_id,
                                                std::string_view naming_template) {
  // Runs before any lock, so a rejected template never waits for a running job.
  RETURN_IF_ERROR(validate_naming_template(naming_template));
  return run_edit(state, "扫描或分析任务运行期间不能更改模板。", [&](Database& db) -> Result<Workspace> {
    // Only checks that the workspace exists; the record itself is read again at the end.
    RETURN_IF_ERROR(get_workspace(db, workspace_id));

    RETURN_IF_ERROR(store_naming_template(db, workspace_id, naming_template));
    RETURN_IF_ERROR(delete_workspace_previews(db, workspace_id));

    ASSIGN_OR_RETURN(std::vector<FileRecord> files, load_workspace_files(db, workspace_id));
    for (FileRecord& file : files) {
      // Files never analysed, and suggestions the user corrected by hand, stay as they are.
      if (!file.analysis.has_value() || file.analysis->provider == analysis_provider::kManual) continue;
      FileAnalysis& analysis = *file.analysis;
      // One failed render ends the whole edit with that error.
      ASSIGN_OR_RETURN(analysis.suggestedName, render_naming_template(naming_template, analysis));
      // When the rendered name equals the file's current name, the stored status becomes
      // "no_change".
      RETURN_IF_ERROR(
          store_analysis(db, analysis, status_for_name(analysis.suggestedName, file.name), file.extractError));
    }

    RETURN_IF_ERROR(insert_activity(db, std::string(workspace_id), activity_kind::kRule, "更新 Workspace 命名模板。"));
    return get_workspace(db, workspace_id);
  });
}

}  // namespace quorvane
