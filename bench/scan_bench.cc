// Scan throughput against sha256sum over the same files, warm cache: a ~1 GB corpus where hashing
// dominates, and 5,000 small documents where the per-file commits would.
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "database/queries.h"
#include "database/store.h"
#include "jobs/scan_job.h"
#include "support/temp_dir.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// ~2,000 files, mostly small, a few tens of MB: about 1 GB in all.
void build_corpus(const fs::path& root) {
  // The fixed seed gives the same corpus on every run, and the one random 1 MiB block is reused as
  // the contents of every file.
  std::mt19937_64 rng(42);
  std::vector<char> block(1 << 20);
  for (char& c : block) c = static_cast<char>(rng());
  const char* exts[] = {"pdf", "txt", "docx", "pptx"};
  std::uint64_t total = 0;
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t size;
    // Of the 2,000 files, 20 (every 100th) are large and 180 (every other 10th) are medium. For
    // example, rng() % 30 == 5 gives 25 << 20 = 26,214,400 bytes.
    if (i % 100 == 0) {
      size = (20 + rng() % 30) << 20;  // 20..50 MiB
    } else if (i % 10 == 0) {
      size = (1 + rng() % 4) << 20;  // 1..4 MiB
    } else {
      // 256 << 10 is 262,144, so sizes run from 4,096 to 266,239 bytes.
      size = 4096 + rng() % (256 << 10);  // 4 KiB..260 KiB
    }
    const fs::path dir = root / bench::numbered("d", i % 20);
    fs::create_directories(dir);
    std::ofstream out(dir / ("file" + std::to_string(i) + "." + exts[i % 4]), std::ios::binary);
    // Writing the index into the first two bytes makes every file's contents differ, since all
    // 2,000 indexes fit in 16 bits.
    block[0] = static_cast<char>(i);
    block[1] = static_cast<char>(i >> 8);  // distinct contents
    // The file is written in whole blocks, and the last write is cut to what is left.
    for (std::uint64_t left = size; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    total += size;
  }
  std::printf("corpus: 2000 files, %.2f GB\n", static_cast<double>(total) / 1e9);
}

// sha256sum over every file below `root`.
std::string sha256sum_command(const fs::path& root) {
  std::string command = "find '";
  command += root.string();
  // -print0 with xargs -0 keeps names with blanks whole; sha256sum's output is thrown away, so
  // only the hashing is timed.
  command += "' -type f -print0 | xargs -0 sha256sum > /dev/null";
  return command;
}

}  // namespace

int main() {
  testing::TempDir tmp;
  const fs::path corpus = tmp.path() / "corpus";
  build_corpus(corpus);
  const std::string baseline_cmd = sha256sum_command(corpus);
  AppHandle no_events;

  // Any failed scan, or a count that differs from `files`, ends the whole benchmark at once.
  auto scan_once = [&](SharedAppState& state, const std::string& id, std::uint64_t files = 2000) {
    Result<ScanResult> r = run_scan_job(state, no_events, id);
    if (!r.ok() || r->scanned != files) {
      std::fprintf(stderr, "scan failed: %s\n", r.ok() ? "wrong count" : r.message().c_str());
      std::exit(1);
    }
  };

  // Warm the page cache; the first runs are discarded.
  bench::shell(baseline_cmd);
  {
    std::string id;
    auto state = bench::fresh_state(tmp.path() / "store", corpus, id);
    scan_once(state, id);
  }

  std::vector<double> ratios, scans, rescans, baselines;
  for (int run = 0; run < 5; ++run) {
    const double base = bench::seconds_of([&] { bench::shell(baseline_cmd); });
    std::string id;
    auto state = bench::fresh_state(tmp.path() / "store", corpus, id);
    const double scan = bench::seconds_of([&] { scan_once(state, id); });
    // The second scan on the same state measures a rescan of the unchanged tree.
    const double rescan = bench::seconds_of([&] { scan_once(state, id); });
    baselines.push_back(base);
    scans.push_back(scan);
    rescans.push_back(rescan);
    ratios.push_back(scan / base);
  }
  std::printf("sha256sum median %.3f s, first scan median %.3f s, rescan of unchanged tree median %.3f s\n",
              bench::median(baselines), bench::median(scans), bench::median(rescans));
  // This is a ratio of medians, while the line below is the median of the per-run ratios.
  std::printf("rescan_vs_sha256sum ratio=%.3f\n", bench::median(rescans) / bench::median(baselines));
  std::printf("scan_vs_sha256sum ratio=%.3f\n", bench::median(ratios));

  const fs::path small = tmp.path() / "small";
  bench::build_small_corpus(small, 5000);
  const std::string small_cmd = sha256sum_command(small);
  // The small corpus gets its own warm-up pass, so its timed runs also read from the cache.
  bench::shell(small_cmd);
  std::vector<double> small_scans, small_bases, small_ratios;
  for (int run = 0; run < 7; ++run) {
    const double base = bench::seconds_of([&] { bench::shell(small_cmd); });
    std::string id;
    auto state = bench::fresh_state(tmp.path() / "store", small, id);
    const double scan = bench::seconds_of([&] { scan_once(state, id, 5000); });
    small_bases.push_back(base);
    small_scans.push_back(scan);
    small_ratios.push_back(scan / base);
  }
  std::printf("5000 small files: sha256sum median %.3f s, first scan median %.3f s\n", bench::median(small_bases),
              bench::median(small_scans));
  std::printf("scan_small_vs_sha256sum ratio=%.3f\n", bench::median(small_ratios));
  return 0;
}
