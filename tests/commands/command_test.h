// A fresh store with one workspace, and the rows the edit commands work on, for their tests; calls
// through the dispatch come from the base fixture.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/command_fixture.h"
#include "database/ids.h"
#include "database/queries.h"
#include "support/analyses.h"

namespace quorvane::testing {

class CommandTest : public CommandFixture {
 protected:
  CommandTest() {
    auto guard = store.lock();
    workspace_id = insert_workspace(guard.db(), "W", folder.path().string(), false)->id;
  }

  AppState& state() { return *store.state; }

  // A files row of the workspace (no analysis); answers its id.
  std::string add_file(const std::string& name, const std::string& status = "unanalysed",
                       const std::optional<std::string>& extract_error = std::nullopt,
                       const std::string& workspace = {}) {
    const std::string id = new_id();
    const std::string ext = name.substr(name.rfind('.') + 1);
    auto guard = store.lock();
    Result<Statement> stmt = Statement::prepare(
        guard.db(),
        "INSERT INTO files(id,workspace_id,path,name,extension,size,created_at,modified_at,sha256,duplicate_of,"
        "status,extract_error) VALUES(?1,?2,?3,?4,?5,1,NULL,NULL,'00',NULL,?6,?7)");
    EXPECT_TRUE(stmt.ok());
    stmt->bind_text(1, id);
    stmt->bind_text(2, workspace.empty() ? workspace_id : workspace);
    stmt->bind_text(3, (folder.path() / name).string());
    stmt->bind_text(4, name);
    stmt->bind_text(5, ext);
    stmt->bind_text(6, status);
    stmt->bind_optional_text(7, extract_error);
    EXPECT_TRUE(stmt->run().ok());
    return id;
  }

  // An analysis of `file_id` as the analysis job would store it, the file's status kept.
  FileAnalysis add_analysis(const std::string& file_id, const std::string& provider = "heuristic") {
    auto guard = store.lock();
    FileRecord file = *get_file(guard.db(), file_id);
    FileAnalysis a = make_analysis(file.id, file.name);
    a.provider = provider;
    EXPECT_TRUE(store_analysis(guard.db(), a, file.status, file.extractError).ok());
    return a;
  }

  void add_preview(const std::string& workspace) {
    store.exec("INSERT INTO previews(id,workspace_id,payload,expires_at) VALUES('" + new_id() + "','" + workspace +
               "','{}','9999')");
  }

  void add_transaction(const std::string& status) {
    store.exec("INSERT INTO transactions(id,workspace_id,status,created_at,updated_at) VALUES('" + new_id() + "','" +
               workspace_id + "','" + status + "','t','t')");
  }

  // Column 0 of `sql`'s first row, the workspace id bound as ?1.
  std::int64_t count(const std::string& sql) {
    auto guard = store.lock();
    Result<Statement> stmt = Statement::prepare(guard.db(), sql);
    EXPECT_TRUE(stmt.ok()) << sql;
    Result<std::int64_t> n = query_count_row(*stmt, workspace_id);
    EXPECT_TRUE(n.ok()) << sql << ": " << n.message();
    return n.ok() ? *n : -1;
  }

  FileRecord file(const std::string& id) {
    auto guard = store.lock();
    return *get_file(guard.db(), id);
  }

  Workspace workspace(const std::string& id) {
    auto guard = store.lock();
    return *get_workspace(guard.db(), id);
  }

  std::vector<ActivityEntry> activity() {
    auto guard = store.lock();
    return *load_activity(guard.db(), std::nullopt);
  }

  // A trigger that makes every statement of `event` ON `table` fail with `message`.
  void fail_on(const std::string& event, const std::string& table, const std::string& message) {
    store.exec("CREATE TRIGGER fail_" + table + " BEFORE " + event + " ON " + table + " BEGIN SELECT RAISE(ABORT,'" +
               message + "'); END");
  }

  // Leaves the store lock poisoned, as a holder that failed with an exception does.
  void poison_store() {
    try {
      StoreGuard guard = store.lock();
      throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
  }

  TempDir folder;
  std::string workspace_id;
};

}  // namespace quorvane::testing
