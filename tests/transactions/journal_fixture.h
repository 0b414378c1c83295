// A workspace folder with indexed, analysed files and stored previews built from them, for the
// execution, rollback, undo and index tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "database/ids.h"
#include "database/queries.h"
#include "parsers/hash.h"
#include "records/json.h"
#include "records/records.h"
#include "support/store_fixture.h"
#include "transactions/execute.h"
#include "transactions/undo.h"

namespace quorvane::testing {

// One planned change: the file at `from` (relative to the root) gets `name` in `folder`
// (relative; "" keeps it in its own folder).
struct Plan {
  std::string from;
  std::string folder;
  std::string name;
};

class JournalFixture : public StoreFixture {
 public:
  JournalFixture() : root((dir.path() / "ws").string()) {
    std::filesystem::create_directories(root);
    auto guard = lock();
    Result<Workspace> w = insert_workspace(guard.db(), "W", root, false);
    if (!w.ok()) throw std::runtime_error(w.message());
    workspace_id = w->id;
  }

  std::string at(const std::string& relative) const { return root + "/" + relative; }

  // Writes a file, indexes it and stores an analysis suggesting `name` in `folder`.
  std::string add_file(const std::string& relative, const std::string& content, const std::string& name,
                       const std::string& folder = "") {
    const std::string path = dir.write("ws/" + relative, content).string();
    FileRecord f;
    f.id = new_id();
    f.path = path;
    f.name = relative.substr(relative.rfind('/') + 1);
    auto guard = lock();
    Statement insert = std::move(Statement::prepare(
                                     guard.db(),
                                     "INSERT INTO files(id,workspace_id,path,name,extension,size,sha256,status) "
                                     "VALUES(?1,?2,?3,?4,'pdf',?5,?6,'suggested')")
                                     .value());
    insert.bind_text(1, f.id);
    insert.bind_text(2, workspace_id);
    insert.bind_text(3, path);
    insert.bind_text(4, f.name);
    insert.bind_int64(5, static_cast<std::int64_t>(content.size()));
    insert.bind_text(6, *sha256_file(path));
    EXPECT_TRUE(insert.run().ok());
    FileAnalysis a;
    a.fileId = f.id;
    a.originalName = f.name;
    a.extension = "pdf";
    a.documentType = "报告";
    a.suggestedName = name;
    a.suggestedFolder = folder;
    a.confidence = 0.5;
    a.provider = "heuristic";
    EXPECT_TRUE(store_analysis(guard.db(), a, "suggested", std::nullopt).ok());
    ids[relative] = f.id;
    return f.id;
  }

  // Stores a preview of the plans (files added first with add_file); answers its id.
  std::string store_preview(const std::vector<Plan>& plans, const std::string& expires_at = "9999-01-01T00:00:00+00:00") {
    StoredPreview stored;
    Preview& p = stored.publicPreview;
    p.previewId = new_id();
    p.workspaceId = workspace_id;
    p.expiresAt = expires_at;
    auto guard = lock();
    for (const Plan& plan : plans) {
      FileRecord f = *get_file(guard.db(), ids.at(plan.from));
      const std::string parent = f.path.substr(0, f.path.rfind('/'));
      const std::string folder = plan.folder.empty() ? parent : root + "/" + plan.folder;
      PreviewItem item{f.id, f.path, folder + "/" + plan.name, "", std::nullopt};
      const bool same_name = plan.name == f.name, same_folder = folder == parent;
      item.kind = same_name ? (same_folder ? "NO_CHANGE" : "MOVE") : (same_folder ? "RENAME" : "RENAME_MOVE");
      p.items.push_back(item);
      stored.snapshots.push_back({f.id, f.path, f.sha256, f.size, f.analysis->suggestedName, f.analysis->suggestedFolder});
    }
    std::string json;
    serialize_stored_preview(json, stored);
    Statement insert = std::move(
        Statement::prepare(guard.db(), "INSERT INTO previews(id,workspace_id,payload,expires_at) VALUES(?1,?2,?3,?4)")
            .value());
    insert.bind_text(1, p.previewId);
    insert.bind_text(2, workspace_id);
    insert.bind_text(3, json);
    insert.bind_text(4, expires_at);
    EXPECT_TRUE(insert.run().ok());
    return p.previewId;
  }

  // Column 0 of the first row of `sql`, as text ("" when there is no row or it is NULL).
  std::string scalar(const std::string& sql) {
    auto guard = lock();
    Statement stmt = std::move(Statement::prepare(guard.db(), sql).value());
    Result<bool> row = stmt.step();
    if (!row.ok() || !*row) return "";
    Result<std::optional<std::string>> text = stmt.column_optional_text(0);
    if (text.ok()) return text->value_or("");
    Result<std::int64_t> n = stmt.column_int64(0);
    return n.ok() ? std::to_string(*n) : "";
  }

  // Every row of `sql` (`columns` wide), its columns joined by "|".
  std::vector<std::string> rows(const std::string& sql, int columns = 1) {
    auto guard = lock();
    Statement stmt = std::move(Statement::prepare(guard.db(), sql).value());
    std::vector<std::string> out;
    while (*stmt.step()) {
      std::string line;
      for (int i = 0; i < columns; ++i) {
        if (i) line += '|';
        Result<std::optional<std::string>> text = stmt.column_optional_text(i);
        line += text.ok() ? text->value_or("NULL") : std::to_string(*stmt.column_int64(i));
      }
      out.push_back(line);
    }
    return out;
  }

  // The stored preview executed, and the last transaction undone, on the fixture's connection.
  Result<TransactionResult> execute(const std::string& preview_id, const TransactionHooks& hooks = {}) {
    auto guard = lock();
    return execute_preview(guard.db(), workspace_id, preview_id, hooks);
  }
  Result<TransactionResult> undo(const TransactionHooks& hooks = {}) {
    auto guard = lock();
    return undo_transaction(guard.db(), workspace_id, hooks);
  }

  FileRecord file(const std::string& id) {
    auto guard = lock();
    return *get_file(guard.db(), id);
  }

  std::string root;
  std::string workspace_id;
  std::map<std::string, std::string> ids;  // relative path when added -> file id
};

inline bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every entry under `root`, relative, folders with a trailing "/".
inline std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).string();
    out.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
  }
  return out;
}

}  // namespace quorvane::testing
