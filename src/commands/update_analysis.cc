#include "commands/update_analysis.h"

namespace quorvane {

Result<FileRecord> update_analysis(AppState&, std::string_view, const AnalysisPatch&) { return error("未实现。"); }

}  // namespace quorvane
