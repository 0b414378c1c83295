// What the three edits (folder, naming template, correction) share: their lock discipline and the
// status rule; their statements are in database/workspace_edits.h.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "database/sqlite.h"
#include "records/result.h"
#include "state/app_state.h"

namespace quorvane {

// The lock discipline of the three edits: the job lock tried (`busy` when held or poisoned), the
// store lock waited for, `body(Database&)` run, the store lock released first.
template <typename Body>
auto run_edit(AppState& state, const char* busy, Body&& body) -> std::invoke_result_t<Body&, Database&> {
  return run_with_both_locks(state, busy, ReleaseOrder::kStoreFirst, std::forward<Body>(body));
}

// The status of an analysed file: "no_change" when the suggestion is its current name byte for
// byte, letter case included; "suggested" otherwise.
std::string_view status_for_name(std::string_view suggested_name, std::string_view current_name);

}  // namespace quorvane
