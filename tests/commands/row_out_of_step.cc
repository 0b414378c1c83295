// Compiled (never linked) by the tests in row_checks.cmake: a command row edited out of step with
// its body must not build. Each ROW_* macro picks one way of getting out of step; with none of
// them the same row is in step and builds.
#include <string>

#include "commands/command_row.h"

namespace quorvane {
namespace {

using namespace command_row;

CommandReply list_text(const std::string& workspace_id, bool move_files) {
  return {move_files, workspace_id};
}

#if defined(ROW_READS_AN_UNDECLARED_KEY)
using Row1 = Text<"workspace_id">;  // renamed in the row, not in the body
#else
using Row1 = Text<"workspaceId">;
#endif

[[maybe_unused]] constexpr Row kRow = row<State, Row1, Flag<"moveFiles">>("preview_transaction", [](const auto& c) {
#if defined(ROW_SWAPS_TWO_VALUES)
  return list_text(arg<"moveFiles">(c), arg<"workspaceId">(c));
#else
  return list_text(arg<"workspaceId">(c), arg<"moveFiles">(c));
#endif
});

#if defined(ROW_DECLARES_A_KEY_TWICE)
[[maybe_unused]] constexpr Row kTwice =
    row<State, Text<"workspaceId">, Text<"workspaceId">>("list_files", [](const auto&) { return CommandReply{}; });
#endif

}  // namespace
}  // namespace quorvane
