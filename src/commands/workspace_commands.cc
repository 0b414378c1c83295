/*
 * Short commands that each take the store lock once for the whole call, then either read records
 * or insert a workspace with its activity entry.
 */
#include "commands/workspace_commands.h"

#include "database/queries.h"
#include "records/json.h"
#include "transactions/preview.h"

namespace quorvane {

Result<std::vector<Workspace>> list_workspaces(AppState& state) {
  ASSIGN_OR_RETURN(StoreGuard store, lock_database(state));
  return load_workspaces(store.db());
}

Result<Workspace> create_workspace(AppState& state, std::string_view name) {
  ASSIGN_OR_RETURN(StoreGuard store, lock_database(state));
  ASSIGN_OR_RETURN(Workspace workspace, insert_workspace(store.db(), name, std::nullopt, false));
  RETURN_IF_ERROR(insert_activity(store.db(), workspace.id, activity_kind::kWorkspace, "创建 Workspace。"));
  return workspace;
}

Result<std::string> list_files(AppState& state, std::string_view workspace_id) {
  ASSIGN_OR_RETURN(StoreGuard store, lock_database(state));
  // An unknown workspace fails here, before any output is written.
  RETURN_IF_ERROR(get_workspace(store.db(), workspace_id));
  std::string out = "[";
  RETURN_IF_ERROR(visit_workspace_files(store.db(), workspace_id, [&out](const FileRecord& f) {
    // `out` holds just "[" until the first record is appended, so a comma goes before every record
    // except the first.
    if (out.size() > 1) out += ',';
    serialize_file_record(out, f);
  }));
  out += ']';
  return out;
}

Result<std::vector<ActivityEntry>> list_activity(AppState& state, const std::optional<std::string>& workspace_id) {
  ASSIGN_OR_RETURN(StoreGuard store, lock_database(state));
  return load_activity(store.db(), workspace_id);
}

Result<Preview> preview_transaction(AppState& state, std::string_view workspace_id,
                                    const std::vector<std::string>& file_ids, bool move_files) {
  ASSIGN_OR_RETURN(StoreGuard store, lock_database(state));
  // Preview building and storing happen inside the same store lock as the read.
  return create_preview(store.db(), workspace_id, file_ids, move_files);
}

}  // namespace quorvane
