// The file list of a workspace of 10,000 analysed files through dispatch_command, against one
// SQLite statement (files joined with their analysis JSON) writing the same answer bytes.
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "commands/dispatch.h"
#include "database/ids.h"
#include "database/queries.h"
#include "database/store.h"
#include "records/json.h"
#include "support/temp_dir.h"

using namespace quorvane;

namespace {

constexpr int kFiles = 10000;

using bench::fail;

void check(const Status& s) {
  if (!s.ok()) fail(s.message());
}

// One workspace of kFiles analysed files, rows as the scan and the analysis write them.
std::string fill_store(Database& db) {
  Result<Workspace> w = insert_workspace(db, "bench", std::string("/home/user/文档/项目资料"), false);
  if (!w.ok()) fail(w.message());
  // Synchronous writes are off only while filling, since each row below commits on its own; FULL
  // is restored before anything is measured.
  check(db.execute("PRAGMA synchronous=OFF"));
  const char* exts[] = {"pdf", "docx", "txt", "pptx"};
  for (int i = 0; i < kFiles; ++i) {
    const std::string id = new_id();
    const std::string ext = exts[i % 4];
    // For example, i = 9 gives extension docx (9 % 4 = 1) and version v2 (9 % 7 = 2).
    const std::string name = "项目_需求说明_" + std::to_string(i) + "_v" + std::to_string(i % 7) + "." + ext;
    Result<Statement> row = Statement::prepare(db, "INSERT INTO files(id,workspace_id,path,name,extension,size,"
                                                   "created_at,modified_at,sha256,duplicate_of,status,extract_error) "
                                                   "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
    if (!row.ok()) fail(row.message());
    row->bind_text(1, id);
    row->bind_text(2, w->id);
    // Paths spread over 40 subfolders by i % 40.
    row->bind_text(3, *w->rootPath + "/子目录" + std::to_string(i % 40) + "/" + name);
    row->bind_text(4, name);
    row->bind_text(5, ext);
    row->bind_int64(6, 10000 + i * 37);
    row->bind_text(7, "2026-03-0" + std::to_string(1 + i % 9) + "T08:15:30.123456789+00:00");
    row->bind_text(8, "2026-04-1" + std::to_string(i % 10) + "T17:42:01.5+00:00");
    // 56 'a' characters plus an eight-digit number (10000000 + i) make a 64-character value
    // distinct for each file.
    row->bind_text(9, std::string(56, 'a') + std::to_string(10000000 + i));
    // Every 50th file starting at i = 1 (200 in all) names itself as duplicate_of, so the column
    // holds both text and null.
    if (i % 50 == 1) {
      row->bind_text(10, id);
    } else {
      row->bind_null(10);
    }
    // Every 25th file starting at i = 0 (400 in all) is parse_failed with an error text, and its
    // analysis is stored with the same status and error.
    row->bind_text(11, i % 25 == 0 ? "parse_failed" : "suggested");
    if (i % 25 == 0) {
      row->bind_text(12, "无法读取文档文本：unexpected end of archive");
    } else {
      row->bind_null(12);
    }
    check(row->run());

    FileAnalysis a;
    a.fileId = id;
    a.originalName = name;
    a.extension = ext;
    a.detectedProject = "项目资料";
    a.documentType = i % 2 ? "需求说明" : "会议纪要";
    a.title = "第 " + std::to_string(i) + " 号需求说明";
    a.version = "v" + std::to_string(i % 7);
    a.authorOrOwner = "产品组";
    a.detectedDate = "2026-03-01";
    a.suggestedName = "项目资料_需求说明_v" + std::to_string(i % 7) + "." + ext;
    a.suggestedFolder = "项目资料/需求说明";
    a.confidence = 0.82;
    a.reasoningSummary = "文件名与正文中出现“需求说明”与版本号，按本地规则归入项目资料。";
    a.provider = "heuristic";
    check(store_analysis(db, a, i % 25 == 0 ? "parse_failed" : "suggested",
                         i % 25 == 0 ? std::optional<std::string>("无法读取文档文本：unexpected end of archive")
                                     : std::nullopt));
  }
  check(db.execute("PRAGMA synchronous=FULL"));
  return w->id;
}

// NULL becomes the literal null; otherwise the text is escaped by its byte length through
// append_json_string, as the answer would encode it.
void append_column_string(std::string& out, sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
    out += "null";
    return;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  append_json_string(out, std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
}

// The floor: one statement over the same rows, the stored analysis JSON copied as it is.
std::string floor_answer(Database& db, const std::string& workspace_id) {
  // Key prefixes in the SELECT's column order: the first opens the object and the rest start with
  // a comma.
  static const char* const kKeys[] = {"{\"id\":",        ",\"workspaceId\":", ",\"path\":",     ",\"name\":",
                                      ",\"extension\":", ",\"size\":",        ",\"createdAt\":", ",\"modifiedAt\":",
                                      ",\"sha256\":",    ",\"duplicateOf\":", ",\"status\":",   ",\"extractError\":"};
  sqlite3_stmt* stmt = nullptr;
  // Missing files are excluded and rows are sorted by name case-insensitively; main requires the
  // result to match list_files byte for byte, so any difference in order stops the benchmark.
  const char* sql =
      "SELECT f.id,f.workspace_id,f.path,f.name,f.extension,f.size,f.created_at,f.modified_at,f.sha256,"
      "f.duplicate_of,f.status,f.extract_error,a.json FROM files f LEFT JOIN analysis_results a ON a.file_id=f.id "
      "WHERE f.workspace_id=?1 AND f.status!='missing' ORDER BY f.name COLLATE NOCASE";
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt, nullptr) != SQLITE_OK) fail(db.last_error());
  sqlite3_bind_text(stmt, 1, workspace_id.data(), static_cast<int>(workspace_id.size()), SQLITE_TRANSIENT);
  std::string out = "[";
  bool first = true;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    if (!first) out += ',';
    first = false;
    for (int i = 0; i < 12; ++i) {
      out += kKeys[i];
      // Column 5, the size, is written as a bare integer, not a string.
      if (i == 5) {
        out += std::to_string(sqlite3_column_int64(stmt, i));
      } else {
        append_column_string(out, stmt, i);
      }
    }
    out += ",\"analysis\":";
    // The LEFT JOIN leaves the analysis column NULL for a file without a stored result; otherwise
    // the stored JSON is appended as it is, without being parsed again.
    if (sqlite3_column_type(stmt, 12) == SQLITE_NULL) {
      out += "null";
    } else {
      out.append(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 12)),
                 static_cast<std::size_t>(sqlite3_column_bytes(stmt, 12)));
    }
    out += '}';
  }
  out += ']';
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace

int main() {
  testing::TempDir dir;
  Result<Database> opened = open_database((dir.path() / "quorvane.sqlite").string());
  if (!opened.ok()) fail(opened.message());
  auto state = std::make_shared<AppState>(dir.path().string(), std::move(opened).value());
  std::string workspace_id;
  {
    Result<StoreGuard> guard = lock_database(*state);
    workspace_id = fill_store(guard->db());
  }
  const std::string args = "{\"workspaceId\":\"" + workspace_id + "\"}";

  std::string answer;
  auto via_dispatch = [&] {
    // An empty AppHandle; a failed reply ends the benchmark with its body.
    dispatch_command(state, {}, "list_files", args, [&](CommandReply r) {
      if (!r.ok) fail(r.body);
      answer = std::move(r.body);
    });
  };
  std::string floor;
  auto via_floor = [&] {
    // The lock is taken inside the timed lambda, so locking counts on the floor side too.
    Result<StoreGuard> guard = lock_database(*state);
    floor = floor_answer(guard->db(), workspace_id);
  };

  // One untimed call of each warms the caches and checks that the two answers are the same bytes
  // before any timing.
  via_dispatch();
  via_floor();
  if (answer != floor) fail("the two answers differ");
  std::printf("answer: %zu bytes, %d files\n", answer.size(), kFiles);

  std::vector<double> ours, base;
  // Fifteen alternating pairs; unlike the other benchmarks, the ratio is the median of one side
  // over the median of the other, for example 30 ms against 20 ms printing 1.50.
  for (int i = 0; i < 15; ++i) {
    ours.push_back(bench::seconds_of(via_dispatch));
    base.push_back(bench::seconds_of(via_floor));
  }
  const double t = bench::median(ours), f = bench::median(base);
  std::printf("list_files: %.1f ms, floor: %.1f ms\n", t * 1e3, f * 1e3);
  std::printf("list_files_10k_vs_floor ratio=%.2f\n", t / f);
  return 0;
}
