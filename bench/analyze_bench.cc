// The analysis job over a generated workspace: files per second and the share of its time spent
// outside text extraction and hashing (the re-check, the local analysis and storing).
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "database/queries.h"
#include "database/store.h"
#include "jobs/analysis_job.h"
#include "jobs/scan_job.h"
#include "analysis/local_analysis.h"
#include "analysis/version.h"
#include "parsers/extract.h"
#include "parsers/hash.h"
#include "support/documents.h"
#include "support/temp_dir.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

const char* kWords[] = {"项目", "报告", "budget", "review", "方案", "design", "会议纪要", "plan",
                        "release", "合同", "schedule", "summary", "需求", "owner", "版本", "draft"};

std::string line(std::mt19937& rng) {
  std::string out;
  for (int w = 0; w < 10; ++w) out += std::string(w ? " " : "") + kWords[rng() % 16];
  return out;
}

std::string ascii_line(std::mt19937& rng) {
  static const char* words[] = {"project", "report", "budget", "review", "plan", "design", "summary", "draft"};
  std::string out;
  for (int w = 0; w < 10; ++w) out += std::string(w ? " " : "") + words[rng() % 8];
  return out;
}

}  // namespace

int main() {
  testing::TempDir tmp;
  const fs::path folder = tmp.path() / "workspace";
  fs::create_directories(folder);
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, std::string>> files;  // path, extension
  for (int i = 0; i < 400; ++i) {
    const std::string stem = "文档" + std::to_string(i) + (i % 3 ? "_v" + std::to_string(i % 4 + 1) : "");
    std::vector<std::string> lines;
    for (int l = 0; l < 200; ++l) lines.push_back(line(rng));  // a few pages each
    fs::path path;
    switch (i % 4) {
      case 0:
        path = folder / (stem + ".docx");
        testing::write_docx(path, lines);
        files.emplace_back(path.string(), "docx");
        break;
      case 1: {
        path = folder / (stem + ".pptx");
        std::vector<std::string> slides;
        for (int k = 0; k < 12; ++k) slides.push_back(lines[3 * k] + "\n" + lines[3 * k + 1] + "\n" + lines[3 * k + 2]);
        testing::write_pptx(path, slides);
        files.emplace_back(path.string(), "pptx");
        break;
      }
      case 2: {
        path = folder / (stem + ".txt");
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        std::ofstream(path, std::ios::binary) << text;
        files.emplace_back(path.string(), "txt");
        break;
      }
      default: {
        path = folder / (stem + ".pdf");
        std::vector<std::string> pages(4);
        for (int l = 0; l < 160; ++l) pages[l % 4] += ascii_line(rng) + "\n";
        testing::write_text_pdf(path, pages);
        files.emplace_back(path.string(), "pdf");
        break;
      }
    }
  }

  Result<Database> db = open_database((tmp.path() / "store" / "quorvane.sqlite").string());
  if (!db.ok()) return std::fprintf(stderr, "%s\n", db.message().c_str()), 1;
  auto state = std::make_shared<AppState>((tmp.path() / "store").string(), std::move(db).value());
  std::string workspace_id;
  {
    Result<StoreGuard> guard = lock_database(*state);
    workspace_id = insert_workspace(guard->db(), "基准", folder.string(), false)->id;
  }
  AppHandle no_events;
  if (Result<ScanResult> scan = run_scan_job(state, no_events, workspace_id); !scan.ok() || scan->scanned != 400) {
    return std::fprintf(stderr, "scan failed\n"), 1;
  }

  auto analyze = [&] {
    Result<AnalyzeResult> r = run_analysis_job(state, no_events, workspace_id, std::nullopt);
    if (!r.ok() || r->analyzed != 400) {
      std::fprintf(stderr, "analysis failed: %s\n", r.ok() ? "count" : r.message().c_str());
      std::exit(1);
    }
  };
  auto extract_and_hash = [&] {
    for (const auto& [path, ext] : files) {
      (void)sha256_file(path);
      (void)extract_text(path, ext);
    }
  };

  analyze();  // warm-up
  std::vector<double> totals, bases, ratios;
  for (int run = 0; run < 5; ++run) {
    const double base = bench::seconds_of(extract_and_hash);
    const double total = bench::seconds_of(analyze);
    totals.push_back(total);
    bases.push_back(base);
    ratios.push_back(total / base);
  }
  // Where the rest goes: the file list, the local rules and the stores, each on its own.
  {
    Result<StoreGuard> guard = lock_database(*state);
    std::vector<FileRecord> listed;
    const double list = bench::seconds_of([&] { listed = *load_workspace_files(guard->db(), workspace_id); });
    Workspace ws = *get_workspace(guard->db(), workspace_id);
    Settings settings = *load_settings(guard->db());
    std::vector<std::string> texts;
    for (const auto& f : listed) texts.push_back(extract_text(f.path, f.extension).value());
    const double versions = bench::seconds_of([&] { (void)infer_group_versions(listed); });
    std::vector<FileAnalysis> analyses;
    const double rules = bench::seconds_of([&] {
      for (std::size_t i = 0; i < listed.size(); ++i) {
        analyses.push_back(analyze_document(listed[i], ws, texts[i], 1, settings));
      }
    });
    const double store = bench::seconds_of([&] {
      for (const auto& a : analyses) (void)store_analysis(guard->db(), a, "suggested", std::nullopt);
    });
    std::printf("breakdown: file list %.3f s, version groups %.3f s, local rules %.3f s, storing %.3f s\n", list,
                versions, rules, store);
  }
  const double total = bench::median(totals);
  const double base = bench::median(bases);
  std::printf("400 files: job median %.3f s (%.0f files/s); extraction + hashing alone %.3f s\n", total, 400 / total,
              base);
  std::printf("share of the job outside extraction and hashing: %.1f%%\n", 100.0 * (total - base) / total);
  std::printf("analyze_vs_extract_and_hash ratio=%.3f\n", bench::median(ratios));
  return 0;
}
