// The analysis job over a generated workspace: files per second, the share of its time spent
// outside text extraction and hashing (the re-check, the local analysis and storing), and the job
// against its floor: extraction, hashing and its own per-file commits at the durability it uses.
// Then 5,000 small documents, where the per-file commits would dominate.
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "database/durability.h"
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

// The word pool for line(), mixing ASCII and multi-byte UTF-8 words; rng() % 16 picks from all
// sixteen entries, so every generated file carries both kinds of text.
const char* kWords[] = {"项目", "报告", "budget", "review", "方案", "design", "会议纪要", "plan",
                        "release", "合同", "schedule", "summary", "需求", "owner", "版本", "draft"};

// Ten words joined by single spaces, with no trailing space or newline, which callers add; main's
// fixed seed makes the whole workspace the same on every run.
std::string line(std::mt19937& rng) {
  std::string out;
  for (int w = 0; w < 10; ++w) out += std::string(w ? " " : "") + kWords[rng() % 16];
  return out;
}

// The ASCII-only variant, used only for the PDF pages in main: the same ten-word shape, drawn from
// eight words by rng() % 8.
std::string ascii_line(std::mt19937& rng) {
  static const char* words[] = {"project", "report", "budget", "review", "plan", "design", "summary", "draft"};
  std::string out;
  for (int w = 0; w < 10; ++w) out += std::string(w ? " " : "") + words[rng() % 8];
  return out;
}


// The baseline each ratio divides by: one hash and one extraction per file, results discarded and
// failures ignored, so only their time counts.
void extract_and_hash(const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, ext] : files) {
    (void)sha256_file(path);
    (void)extract_text(path, ext);
  }
}

// Runs the whole job once and ends the benchmark with status 1 unless it succeeded and analysed
// exactly `count` files; when the job succeeded with the wrong number the message is just "count".
void analyze_all(const SharedAppState& state, const std::string& workspace_id, std::uint64_t count) {
  Result<AnalyzeResult> r = run_analysis_job(state, AppHandle{}, workspace_id, std::nullopt);
  if (!r.ok() || r->analyzed != count) {
    std::fprintf(stderr, "analysis failed: %s\n", r.ok() ? "count" : r.message().c_str());
    std::exit(1);
  }
}

// The job's own writes alone, on a scratch store holding the same index: one store section per
// file (one SQL transaction) at the job's relaxed durability, then its activity entry at full
// durability.
double time_job_commits(const fs::path& scratch, const fs::path& folder, std::uint64_t count) {
  // fresh_state empties `scratch` first, so each call, made once per run, starts from an empty
  // store with a new workspace id.
  std::string id;
  SharedAppState state = bench::fresh_state(scratch, folder, id);
  // Scanning the same folder gives the scratch store the same file rows the real job sees; a short
  // scan ends the benchmark.
  if (Result<ScanResult> scan = run_scan_job(state, AppHandle{}, id); !scan.ok() || scan->scanned != count) {
    std::fprintf(stderr, "scratch scan failed\n");
    std::exit(1);
  }
  // The analyses are built before timing, each keeping the original name as its suggestion, so
  // only the writes fall inside the measured lambda.
  std::vector<FileAnalysis> analyses;
  {
    // The guard lives only in this block, so the lock is free again when the timed loop takes it
    // once per file.
    Result<StoreGuard> guard = lock_database(*state);
    const std::vector<FileRecord> listed = load_workspace_files(guard->db(), id).value();
    for (const FileRecord& f : listed) {
      FileAnalysis a;
      a.fileId = f.id;
      a.originalName = f.name;
      a.extension = f.extension;
      a.suggestedName = f.name;
      a.provider = "heuristic";
      analyses.push_back(std::move(a));
    }
  }
  // Per file: lock, relaxed durability for the life of `relaxed`, then one transaction around
  // store_analysis; the single activity entry is written after the loop, once the last relaxed
  // scope has ended.
  return bench::seconds_of([&] {
    for (const FileAnalysis& a : analyses) {
      Result<StoreGuard> guard = lock_database(*state);
      RelaxedDurability relaxed(guard->db());
      (void)run_in_transaction(guard->db(), [&] { return store_analysis(guard->db(), a, "suggested", std::nullopt); });
    }
    Result<StoreGuard> guard = lock_database(*state);
    (void)insert_activity(guard->db(), id, "analyze", "floor");
  });
}

// Where the rest goes: the file list, the local rules and the stores (one section each, at the
// job's durability), each on its own.
void print_breakdown(const SharedAppState& state, const std::string& workspace_id) {
  // One lock is held across all four measurements, so none of them includes taking the lock.
  Result<StoreGuard> guard = lock_database(*state);
  std::vector<FileRecord> listed;
  // Only the listing is timed; the workspace, settings and texts below are loaded untimed.
  const double list = bench::seconds_of([&] { listed = *load_workspace_files(guard->db(), workspace_id); });
  Workspace ws = *get_workspace(guard->db(), workspace_id);
  Settings settings = *load_settings(guard->db());
  std::vector<std::string> texts;
  // Texts are pushed in the order of `listed`, so texts[i] belongs to listed[i] in the rules loop.
  for (const auto& f : listed) texts.push_back(extract_text(f.path, f.extension).value());
  const double versions = bench::seconds_of([&] { (void)infer_group_versions(listed); });
  std::vector<FileAnalysis> analyses;
  const double rules = bench::seconds_of([&] {
    for (std::size_t i = 0; i < listed.size(); ++i) {
      analyses.push_back(analyze_document(listed[i], ws, texts[i], 1, settings));
    }
  });
  // Each analysis is stored in its own transaction at relaxed durability, the same per-file
  // pattern that time_job_commits measures.
  const double store = bench::seconds_of([&] {
    for (const auto& a : analyses) {
      RelaxedDurability relaxed(guard->db());
      (void)run_in_transaction(guard->db(), [&] { return store_analysis(guard->db(), a, "suggested", std::nullopt); });
    }
  });
  std::printf("breakdown: file list %.3f s, version groups %.3f s, local rules %.3f s, storing %.3f s\n", list,
              versions, rules, store);
}

}  // namespace

int main() {
  testing::TempDir tmp;
  const fs::path folder = tmp.path() / "workspace";
  fs::create_directories(folder);
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, std::string>> files;  // path, extension
  for (int i = 0; i < 400; ++i) {
    // Files whose index is not a multiple of 3 get a version suffix of i % 4 + 1; for example i =
    // 5 gives "_v2", while i = 6 gets none.
    const std::string stem = "文档" + std::to_string(i) + (i % 3 ? "_v" + std::to_string(i % 4 + 1) : "");
    std::vector<std::string> lines;
    for (int l = 0; l < 200; ++l) lines.push_back(line(rng));  // a few pages each
    fs::path path;
    // i % 4 cycles the format, giving 100 each of DOCX, PPTX, TXT and PDF.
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
        // Binary mode writes the "\n" separators unchanged.
        std::ofstream(path, std::ios::binary) << text;
        files.emplace_back(path.string(), "txt");
        break;
      }
      default: {
        path = folder / (stem + ".pdf");
        std::vector<std::string> pages(4);
        // The PDF ignores `lines`: 160 fresh ASCII lines are dealt round-robin onto 4 pages, 40
        // lines each.
        for (int l = 0; l < 160; ++l) pages[l % 4] += ascii_line(rng) + "\n";
        testing::write_text_pdf(path, pages);
        files.emplace_back(path.string(), "pdf");
        break;
      }
    }
  }

  std::string workspace_id;
  SharedAppState state = bench::fresh_state(tmp.path() / "store", folder, workspace_id);
  AppHandle no_events;
  // The scan must index all 400 files, otherwise the run stops with status 1.
  if (Result<ScanResult> scan = run_scan_job(state, no_events, workspace_id); !scan.ok() || scan->scanned != 400) {
    return std::fprintf(stderr, "scan failed\n"), 1;
  }

  auto analyze = [&] { analyze_all(state, workspace_id, 400); };
  // This warm-up is not recorded; every timed run therefore analyses a workspace that has already
  // been analysed.
  analyze();  // warm-up
  std::vector<double> totals, bases, ratios, floor_ratios, commits;
  // Each run times the baseline, the job and the commit floor back to back, and the ratios are
  // taken per run before the medians, so drift over the runs affects both sides of each ratio.
  for (int run = 0; run < 5; ++run) {
    const double base = bench::seconds_of([&] { extract_and_hash(files); });
    const double total = bench::seconds_of(analyze);
    const double commit = time_job_commits(tmp.path() / "scratch", folder, 400);
    totals.push_back(total);
    bases.push_back(base);
    commits.push_back(commit);
    ratios.push_back(total / base);
    // For example, total 2.0 s, base 1.2 s and commits 0.4 s give 2.0 / 1.6 = 1.25.
    floor_ratios.push_back(total / (base + commit));
  }
  // The breakdown runs once, after the timed runs, against the store the job has already written.
  print_breakdown(state, workspace_id);
  const double total = bench::median(totals);
  const double base = bench::median(bases);
  std::printf("400 files: job median %.3f s (%.0f files/s); extraction + hashing alone %.3f s\n", total, 400 / total,
              base);
  // For example, a total of 2.0 s and a base of 1.5 s print 25.0%.
  std::printf("share of the job outside extraction and hashing: %.1f%%\n", 100.0 * (total - base) / total);
  std::printf("analyze_vs_extract_and_hash ratio=%.3f\n", bench::median(ratios));
  std::printf("floor: extraction + hashing %.3f s + the job's own commits %.3f s\n", base, bench::median(commits));
  std::printf("analyze_vs_floor ratio=%.3f\n", bench::median(floor_ratios));

  const fs::path small = tmp.path() / "small";
  // 5,000 files in folders of 100, alternately TXT and DOCX, with their paths kept for the
  // baseline.
  const auto small_files = bench::build_small_corpus(small, 5000);
  std::string small_id;
  SharedAppState small_state = bench::fresh_state(tmp.path() / "small-store", small, small_id);
  if (Result<ScanResult> scan = run_scan_job(small_state, no_events, small_id); !scan.ok() || scan->scanned != 5000) {
    return std::fprintf(stderr, "scan of the small files failed\n"), 1;
  }
  analyze_all(small_state, small_id, 5000);  // warm-up
  std::vector<double> small_totals, small_bases, small_ratios;
  // The small set gets no commit floor, only the ratio to extraction and hashing.
  for (int run = 0; run < 5; ++run) {
    const double small_base = bench::seconds_of([&] { extract_and_hash(small_files); });
    const double small_total = bench::seconds_of([&] { analyze_all(small_state, small_id, 5000); });
    small_totals.push_back(small_total);
    small_bases.push_back(small_base);
    small_ratios.push_back(small_total / small_base);
  }
  print_breakdown(small_state, small_id);
  std::printf("5000 small files: job median %.3f s; extraction + hashing alone %.3f s\n", bench::median(small_totals),
              bench::median(small_bases));
  std::printf("analyze_small_vs_extract_and_hash ratio=%.3f\n", bench::median(small_ratios));
  return 0;
}
