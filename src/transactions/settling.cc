#include "transactions/settling.h"

namespace quorvane {

SettleCount settle_sources(Database&, const WorkspaceRoot&, std::string_view, const SettleScope&) { return {}; }
SettleCount settle_sources_everywhere(Database&, const SettleScope&) { return {}; }
void start_settling(const SharedAppState&) {}
void settle_at_quit(const SharedAppState&, std::chrono::milliseconds) {}
void settle_before_unmount(const SharedAppState&, const std::string&) {}

}  // namespace quorvane
