// Small timing helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "database/ids.h"
#include "database/queries.h"
#include "database/store.h"
#include "parsers/hash.h"
#include "records/result.h"
#include "state/app_state.h"
#include "support/documents.h"

namespace quorvane::bench {

namespace fs = std::filesystem;

inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Ends the benchmark: `what` on standard error, exit status 1.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The value of `r`; a failure ends the benchmark with `what` and its message.
template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) fail(std::string(what) + ": " + r.message());
  return std::move(r).value();
}

inline void must(const Status& s, const char* what) {
  if (!s.ok()) fail(std::string(what) + ": " + s.message());
}

// Runs a shell command, failing the benchmark when it fails.
inline void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) fail("command failed: " + command);
}

// `count` indexed, analysed files of about 2 KB in `root`, each suggested to move into the folder
// `folder_of(i)` under a new name; answers their ids.
inline std::vector<std::string> indexed_files_to_move(Database& db, const std::string& workspace_id,
                                                      const fs::path& root, int count,
                                                      const std::function<std::string(int)>& folder_of) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    const std::string name = "file" + std::to_string(i) + ".pdf";
    const std::string path = (root / name).string();
    std::ofstream(path, std::ios::binary) << std::string(2048, static_cast<char>('a' + i % 26)) << i;
    const std::string id = new_id();
    Statement insert = must(Statement::prepare(db, "INSERT INTO files(id,workspace_id,path,name,extension,size,sha256,"
                                                   "status) VALUES(?1,?2,?3,?4,'pdf',?5,?6,'suggested')"),
                            "prepare");
    insert.bind_text(1, id);
    insert.bind_text(2, workspace_id);
    insert.bind_text(3, path);
    insert.bind_text(4, name);
    insert.bind_int64(5, static_cast<std::int64_t>(fs::file_size(path)));
    insert.bind_text(6, must(sha256_file(path), "hash"));
    must(insert.run(), "index");
    FileAnalysis a;
    a.fileId = id;
    a.originalName = name;
    a.extension = "pdf";
    a.documentType = "报告";
    a.suggestedName = "报告_" + std::to_string(i) + ".pdf";
    a.suggestedFolder = folder_of(i);
    a.provider = "heuristic";
    must(store_analysis(db, a, "suggested", std::nullopt), "analysis");
    ids.push_back(id);
  }
  return ids;
}

// `prefix` followed by `n` in decimal.
inline std::string numbered(const char* prefix, long n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

// A fresh store in `dir` (emptied first) with one workspace bound to `folder`.
inline SharedAppState fresh_state(const fs::path& dir, const fs::path& folder, std::string& workspace_id) {
  fs::remove_all(dir);
  Result<Database> db = open_database((dir / "quorvane.sqlite").string());
  if (!db.ok()) fail(db.message());
  auto state = std::make_shared<AppState>(dir.string(), std::move(db).value());
  Result<StoreGuard> guard = lock_database(*state);
  workspace_id = insert_workspace(guard->db(), "bench", folder.string(), false)->id;
  return state;
}

// Text of about `bytes` bytes in lines of words, distinct for each seed.
inline std::string filler_text(std::mt19937& rng, std::size_t bytes) {
  static const char* words[] = {"project", "report", "budget", "review", "plan", "design", "summary", "draft",
                                "项目", "报告", "方案", "会议纪要", "合同", "需求", "版本", "release"};
  std::string out;
  while (out.size() < bytes) {
    for (int w = 0; w < 12; ++w) out += std::string(w ? " " : "") + words[rng() % 16];
    out += "\n";
  }
  return out;
}

// Builds `count` small documents of 4-16 KB of text in folders of 100, alternately TXT and DOCX;
// answers each file's path and extension.
inline std::vector<std::pair<std::string, std::string>> build_small_corpus(const fs::path& root, int count) {
  std::mt19937 rng(5);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < count; ++i) {
    const fs::path dir = root / numbered("d", i / 100);
    fs::create_directories(dir);
    const std::string text = "文档 " + std::to_string(i) + "\n" + filler_text(rng, 4096 + rng() % 12288);
    if (i % 2 == 0) {
      const fs::path path = dir / ("note_" + std::to_string(i) + ".txt");
      std::ofstream(path, std::ios::binary) << text;
      files.emplace_back(path.string(), "txt");
    } else {
      const fs::path path = dir / ("memo_" + std::to_string(i) + ".docx");
      std::vector<std::string> paragraphs;
      for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        paragraphs.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      testing::write_docx(path, paragraphs);
      files.emplace_back(path.string(), "docx");
    }
  }
  return files;
}

}  // namespace quorvane::bench
