/*
 * The settings commands: reading takes the store lock and loads; saving checks the record first
 * and takes the lock only once the checks pass.
 */
#include "commands/settings_commands.h"

#include "analysis/naming.h"
#include "database/queries.h"

namespace quorvane {

Result<Settings> get_settings(AppState& state) {
  ASSIGN_OR_RETURN(StoreGuard store, lock_database(state));
  return load_settings(store.db());
}

namespace {

// The checks that need no store, in the order the answer reports them.
Status check_settings(const Settings& s) {
  if (s.aiProvider != analysis_provider::kOpenAi && s.aiProvider != analysis_provider::kHeuristic) {
    return error("不支持的 AI Provider。");
  }
  if (s.theme != theme::kDark && s.theme != theme::kLight && s.theme != theme::kSystem) {
    return error("不支持的主题设置。");
  }
  // Both bounds are inclusive: 200 and 8000 pass, while 199 and 8001 are refused.
  if (s.maxAiTextLength < 200 || s.maxAiTextLength > 8000) return error("最大 AI 文本长度应为 200–8000。");
  // Runs last, so an earlier failed check is the one reported.
  return validate_naming_template(s.defaultNamingTemplate);
}

}  // namespace

Result<Settings> save_settings(AppState& state, const Settings& settings) {
  RETURN_IF_ERROR(check_settings(settings));
  ASSIGN_OR_RETURN(StoreGuard store, lock_database(state));
  RETURN_IF_ERROR(store_settings(store.db(), settings));
  RETURN_IF_ERROR(insert_activity(store.db(), std::nullopt, activity_kind::kSettings, "更新应用设置。"));
  // Answers the record as passed in; nothing is read back from the store.
  return settings;
}

}  // namespace quorvane
