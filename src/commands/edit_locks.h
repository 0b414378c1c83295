// What the three edits (folder, naming template, correction) share: their lock discipline and the
// statements and status rule they have in common.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "database/sqlite.h"
#include "records/result.h"
#include "state/app_state.h"

namespace quorvane {

// Tries the job lock without waiting (`busy` when held or poisoned), then waits for the store
// lock and runs `body(Database&)`. The store lock is released first and the job lock after it,
// on every path; an exception escaping `body` poisons both.
template <typename Body>
auto run_edit(AppState& state, const char* busy, Body&& body) -> std::invoke_result_t<Body&, Database&> {
  using R = std::invoke_result_t<Body&, Database&>;
  std::optional<JobGuard> job = state.jobLock.try_lock();
  if (!job) return error(busy);
  R result = [&]() -> R {
    ASSIGN_OR_RETURN(StoreGuard store, lock_database(state));
    return body(store.db());
  }();
  job.reset();
  return result;
}

// Runs one statement with `workspace_id` bound as ?1.
Status run_workspace_statement(Database& db, const char* sql, std::string_view workspace_id);

// Deletes every stored preview of the workspace, expired or not.
Status delete_workspace_previews(Database& db, std::string_view workspace_id);

// The status of an analysed file: "no_change" when the suggestion is its current name byte for
// byte, letter case included; "suggested" otherwise.
std::string_view status_for_name(std::string_view suggested_name, std::string_view current_name);

}  // namespace quorvane
