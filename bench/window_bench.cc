// The whole window of the real program under a virtual display, driven through WebKitWebDriver,
// with the page as it is (spinner and all), on stores made through the commands:
// - a scan of a folder of 10,000 small files from the click on 扫描文件夹 until the page shows the
//   scan's result, against the same scan run by the dispatch alone on a copy of the same store;
// - the longest time during that scan between two changes of the progress text the page shows
//   (from the click to the first, and from the last to the banner's end, included);
// - `list_files` of the 10,000 analysed files, from the click until the table is drawn, with a
//   spinner turning on the page against the same with nothing moving;
// - the resident memory of the program and of its web process after the 10,000 files were loaded
//   (the first time, and again in each round of the list), and with an empty workspace;
// - the processor time of the program and of its web process during each scan.
// The page's times are taken inside the page by a MutationObserver, so the driver's polling
// does not distort them. `window_bench ROUNDS` runs fewer or more rounds than 5.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "commands/dispatch.h"
#include "shell/webdriver_client.h"

using namespace quorvane;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 10000;
constexpr int kFolders = 20;
constexpr int kDefaultRounds = 5;
// A stalled delivery is what this benchmark looks for: a scan may take minutes before it ends.
constexpr double kScanTimeoutSeconds = 900;
constexpr double kListTimeoutSeconds = 120;
const std::string kWorkspace = "bench 10k";
const std::string kEmpty = "empty";

[[noreturn]] void fail(const std::string& what) { bench::fail("window bench: " + what); }

// One command through the dispatch, waited for; its answer's JSON.
json command(const SharedAppState& state, const std::string& name, const json& args, const AppHandle& app = {}) {
  std::promise<CommandReply> reply;
  dispatch_command(state, app, name, args.dump(), [&](CommandReply r) { reply.set_value(std::move(r)); });
  CommandReply r = reply.get_future().get();
  if (!r.ok) fail(name + ": " + r.body);
  return json::parse(r.body);
}

SharedAppState open_state(const fs::path& data) {
  Result<Database> db = open_database((data / "quorvane.sqlite").string());
  if (!db.ok()) fail(db.message());
  return std::make_shared<AppState>(data.string(), std::move(db).value());
}

void write_folder(const fs::path& folder) {
  std::mt19937 rng(7);
  for (int i = 0; i < kFiles; ++i) {
    const fs::path dir = folder / bench::numbered("part_", i % kFolders);
    fs::create_directories(dir);
    std::ofstream(dir / ("note_" + std::to_string(i) + ".txt"), std::ios::binary)
        << "会议纪要 " << i << "\n" << bench::filler_text(rng, 300);
  }
}

// Under XDG_DATA_HOME = `empty_root`: one empty workspace. Under `full_root`: the empty one and the
// 10,000 files of `folder`, scanned and analysed; `job_root` is a copy of it for the dispatch alone.
void build_stores(const fs::path& empty_root, const fs::path& full_root, const fs::path& job_root,
                  const fs::path& folder) {
  command(open_state(empty_root / "com.quorvane.desktop"), "create_workspace", {{"name", kEmpty}});
  {
    SharedAppState state = open_state(full_root / "com.quorvane.desktop");
    command(state, "create_workspace", {{"name", kEmpty}});
    const std::string id = command(state, "create_workspace", {{"name", kWorkspace}})["id"].get<std::string>();
    command(state, "set_workspace_folder", {{"workspaceId", id}, {"rootPath", folder.string()}});
    if (command(state, "scan_directory", {{"workspaceId", id}})["scanned"] != kFiles) fail("scan count");
    if (command(state, "analyze_files", {{"workspaceId", id}})["analyzed"] != kFiles) fail("analysis count");
  }  // the last connection closed: the whole store is in its main file
  fs::copy(full_root, job_root, fs::copy_options::recursive);
}

// ---- the processes ----

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so read after its closing parenthesis.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) out[std::stoi(name)] = ppid;
  }
  return out;
}

bool descends_from(pid_t pid, pid_t ancestor, const std::map<pid_t, pid_t>& parent) {
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    const auto it = parent.find(pid);
    if (it == parent.end()) return false;
    pid = it->second;
  }
  return false;
}

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

struct Processes {
  pid_t program = -1;
  pid_t web = -1;
};

// The program this benchmark started (through the driver) and its web process.
Processes find_processes() {
  const std::map<pid_t, pid_t> parent = parents();
  const fs::path program = fs::canonical(QUORVANE_PROGRAM);
  Processes p;
  for (const auto& [pid, ppid] : parent) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe == program && descends_from(pid, getpid(), parent)) p.program = pid;
  }
  if (p.program < 0) fail("the program's process was not found");
  for (const auto& [pid, ppid] : parent) {
    // The kernel keeps 15 bytes of the name: "WebKitWebProces".
    if (ppid == p.program && comm_of(pid).rfind("WebKitWebProc", 0) == 0) p.web = pid;
  }
  if (p.web < 0) fail("the program's web process was not found");
  return p;
}

// A field of /proc/PID/status in MiB ("VmRSS", "VmHWM").
double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  fail("no " + field + " for process " + std::to_string(pid));
}

// The processor time a process has used, its ended threads included, in ms.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) fail("no times for process " + std::to_string(pid));
  // After the name: state, ppid, ... utime is the 12th field and stime the 13th.
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stod(field);
    if (i == 13) stime = std::stod(field);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Memory {
  double main, page, mainPeak, pagePeak;
};

Memory memory_now() {
  const Processes p = find_processes();
  return {status_mb(p.program, "VmRSS"), status_mb(p.web, "VmRSS"), status_mb(p.program, "VmHWM"),
          status_mb(p.web, "VmHWM")};
}

// ---- the page ----

// Arms a measurement: its start is the next click; it ends in the frame after the condition
// (spliced in where CONDITION stands: the page's policy allows no code made from text) first holds
// and after the progress banner, once shown, is gone again. Every change of the progress banner's
// text is stamped on the way.
constexpr const char* kArm = R"JS(
const condition = () => (CONDITION);
const m = { start: 0, changes: [], bannerEnd: 0, dom: 0, painted: 0, shown: false };
window.__benchMeasure = m;
window.addEventListener("click", () => { if (!m.start) m.start = performance.now(); }, { capture: true, once: true });
const progressText = () => {
  const e = document.querySelector(".progress-text");
  return e ? e.textContent : null;
};
let last = progressText();
const observer = new MutationObserver(() => {
  if (!m.start) return;
  const now = performance.now();
  const text = progressText();
  if (text !== last) {
    if (text !== null) {
      m.changes.push(now);
      m.shown = true;
    } else if (!m.bannerEnd) {
      m.bannerEnd = now;
    }
    last = text;
  }
  if (!m.dom && condition()) {
    m.dom = now;
    // A task queued from the frame callback runs once that frame has been drawn.
    requestAnimationFrame(() => setTimeout(() => { m.painted = performance.now(); }, 0));
  }
  if (m.dom && (!m.shown || m.bannerEnd)) observer.disconnect();
});
observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
)JS";

constexpr const char* kCollect = R"JS(
const m = window.__benchMeasure;
if (!m || !m.painted || (m.shown && !m.bannerEnd)) return null;
return { start: m.start, painted: m.painted, changes: m.changes, bannerEnd: m.bannerEnd };
)JS";

// The page's own spinner, turning where the progress banner's would.
constexpr const char* kSpinnerOn = R"JS(
const s = document.createElement("div");
s.className = "spinner";
s.id = "bench-spinner";
s.style.cssText = "position: fixed; top: 12px; right: 12px; z-index: 1000;";
document.body.appendChild(s);
)JS";
constexpr const char* kSpinnerOff = "document.getElementById('bench-spinner').remove();";

struct Timing {
  double start = 0, painted = 0, bannerEnd = 0;
  std::vector<double> changes;
  double total() const { return painted - start; }
  // The longest time without a change of the progress text, from the click to the last text.
  double longest_gap_between_texts() const {
    double gap = 0, previous = start;
    for (double t : changes) gap = std::max(gap, t - previous), previous = t;
    return gap;
  }
  // From the last text until the banner is gone (the answer's own work in the page).
  double after_last_text() const { return bannerEnd > 0 && !changes.empty() ? bannerEnd - changes.back() : 0; }
  double longest_gap() const { return std::max(longest_gap_between_texts(), after_last_text()); }
};

std::string js_text(const std::string& text) { return json(text).dump(); }

const std::string kAllShown =
    "(document.querySelector('.list-toolbar-title span') || {}).textContent === '10000 / 10000' && "
    "document.querySelector('.file-row') !== null";
const std::string kEmptyShown = "document.querySelector('.files-empty') !== null";
const std::string kScanShown = kAllShown + " && ((document.querySelector('.message-text') || {}).textContent "
                                           "|| '').startsWith('扫描完成，发现 10000 个支持的文件。')";

class Page {
 public:
  explicit Page(testing::WebDriverSession& session) : s_(session) {}

  void run(const std::string& script, const std::string& what) {
    const testing::WebDriverReply r = s_.execute(script);
    if (r.status != 200) fail(what + ": " + r.body.dump().substr(0, 300));
  }
  void arm(const std::string& condition) {
    std::string script = kArm;
    script.replace(script.find("CONDITION"), 9, condition);
    run(script, "arming a measurement");
  }
  Timing collect(double timeout_seconds, const std::string& what) {
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto deadline = now() + std::chrono::duration<double>(timeout_seconds);
    // A driver that fails must not pass for a page that has not finished.
    auto failing_since = now();
    bool failing = false;
    for (;;) {
      const testing::WebDriverReply r = s_.execute(kCollect);
      if (r.status != 200 || !r.body.contains("value")) {
        if (!failing) failing = true, failing_since = now();
        if (now() - failing_since > std::chrono::seconds(30)) {
          fail(what + ": the driver has failed for 30 s: " + std::to_string(r.status) + " " +
               r.body.dump().substr(0, 300));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        continue;
      }
      failing = false;
      const json& v = r.body["value"];
      if (v.is_object()) {
        Timing t;
        t.start = v["start"].get<double>();
        t.painted = v["painted"].get<double>();
        t.bannerEnd = v["bannerEnd"].get<double>();
        t.changes = v["changes"].get<std::vector<double>>();
        return t;
      }
      if (now() > deadline) {
        // What the page showed when it stopped, so a stall can be told from a slow job.
        const json shown = s_.value(
            "const t = (q) => { const e = document.querySelector(q); return e ? e.textContent : null; };"
            "return { progress: t('.progress-banner'), message: t('.message-banner'), "
            "rows: document.querySelectorAll('.file-row').length, measure: window.__benchMeasure };");
        fail(what + " did not end within the time-out; the page showed " + shown.dump());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  // The click that starts a measurement reached the page: a click the page never saw must not
  // pass for a stalled page.
  void expect_started(const std::string& what) {
    if (!s_.wait_for("window.__benchMeasure.start > 0", 10)) fail(what + ": the click did not reach the page");
  }
  void wait(const std::string& condition, const std::string& what, double timeout_seconds = 120) {
    if (!s_.wait_for(condition, timeout_seconds)) fail("waiting for " + what);
  }
  void click(const std::string& css) {
    if (!s_.click(css)) fail("clicking " + css);
  }
  void click_text(const std::string& css, const std::string& text) {
    if (!s_.click_text(css, text)) fail("clicking " + text);
  }
  void type(const std::string& css, const std::string& keys) {
    if (!s_.type(css, keys)) fail("typing into " + css);
  }
  json value(const std::string& script) { return s_.value(script); }
  // Lets the page and the engine finish what the last step started, as a user pauses.
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

  // A new workspace through the dialog, its folder from the picker (answered under automation).
  void create_workspace(const std::string& name) {
    click(".add-workspace");
    wait("document.querySelector('.workspace-modal')", "the new-workspace dialog");
    type(".workspace-modal input:not([readonly])", name);
    click_text(".folder-picker button", "浏览…");
    wait("document.querySelector('.folder-picker input').value !== ''", "the chosen folder");
    click(".workspace-modal button[type=submit]");
    wait("(document.querySelector('.message-text') || {}).textContent === " +
             js_text("已创建工作区“" + name + "”。") + " && " + kEmptyShown,
         "the new workspace");
  }

 private:
  testing::WebDriverSession& s_;
};

struct Session {
  testing::WebDriver driver;
  testing::WebDriverSession session;
  Session(const fs::path& data_home, const fs::path& picker_folder)
      : driver({{"XDG_DATA_HOME", data_home.string()}, {"QUORVANE_AUTOMATION_FOLDER", picker_folder.string()}}),
        session(driver, QUORVANE_PROGRAM, json::array({"--automation"})) {
    if (!session.ok()) fail("no session: " + session.started().dump());
    if (!session.set_window_size(1440, 900)) fail("window size");
  }
};

void print_memory(const char* name, const Memory& m) {
  std::printf("%s main=%.1f page=%.1f\n", name, m.main, m.page);
  std::fprintf(stderr, "window bench: %s peaks main=%.1f page=%.1f\n", name, m.mainPeak, m.pagePeak);
}

void note_memory(const char* when) {
  const Memory m = memory_now();
  std::fprintf(stderr, "window bench: memory %s main=%.1f page=%.1f (peaks %.1f, %.1f)\n", when, m.main, m.page,
               m.mainPeak, m.pagePeak);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  const fs::path root = fs::current_path() / "window-bench";
  const fs::path folder = root / "docs", empty_root = root / "empty", full_root = root / "window",
                 job_root = root / "job";
  fs::remove_all(root);
  std::fprintf(stderr, "window bench: building the stores of %d analysed files...\n", kFiles);
  write_folder(folder);
  build_stores(empty_root, full_root, job_root, fs::canonical(folder));

  // The empty workspace: the page starts on it, with nothing to list.
  Memory empty;
  {
    Session s(empty_root, folder);
    Page page(s.session);
    page.wait(kEmptyShown, "the empty workspace");
    page.settle();
    empty = memory_now();
  }

  Session s(full_root, fs::canonical(folder));
  Page page(s.session);
  // The page starts on the latest workspace: the 10,000 files.
  page.wait(kAllShown, "the first list");
  page.settle();
  note_memory("after the first list");
  std::fprintf(stderr, "window bench: %s rows in the document\n",
               page.value("return String(document.querySelectorAll('.file-row').length);").dump().c_str());

  // The list, alternately with the spinner turning and with nothing moving.
  std::vector<double> busy, idle;
  for (int round = 0; round < rounds; ++round) {
    for (const bool spinning : {true, false}) {
      page.click_text(".workspace-item .workspace-label", kEmpty);
      page.wait(kEmptyShown, "the empty workspace");
      page.settle();
      if (spinning) page.run(kSpinnerOn, "starting the spinner");
      page.arm(kAllShown);
      page.click_text(".workspace-item .workspace-label", kWorkspace);
      page.expect_started("the list");
      const Timing t = page.collect(kListTimeoutSeconds, "the list");
      if (spinning) page.run(kSpinnerOff, "stopping the spinner");
      (spinning ? busy : idle).push_back(t.total());
      std::fprintf(stderr, "window bench: list %s %.0f ms\n", spinning ? "busy" : "idle", t.total());
    }
  }

  // What the lists left behind: the files loaded again and again, as a user switching workspaces.
  page.settle();
  const Memory full = memory_now();

  // The scan: each round a new workspace on the same folder, in the window and by the dispatch
  // alone on the copy of the store.
  SharedAppState job_state = open_state(job_root / "com.quorvane.desktop");
  std::atomic<long> job_events{0};
  const AppHandle job_app{[&job_events](const std::string&, const std::string&) { ++job_events; }};
  std::vector<double> window_scan, job_scan, gaps;
  for (int round = 0; round < rounds; ++round) {
    const std::string name = bench::numbered("scan ", round + 1);
    page.create_workspace(name);
    page.settle();
    page.wait("[...document.querySelectorAll('.action-row-left .secondary-button')].some((b) => "
              "b.textContent.trim() === '扫描文件夹' && !b.disabled)",
              "the scan button");
    const Processes processes = find_processes();
    const double main_cpu = cpu_ms(processes.program), page_cpu = cpu_ms(processes.web);
    page.arm(kScanShown);
    page.click_text(".action-row-left .secondary-button", "扫描文件夹");
    page.expect_started("the scan");
    const Timing t = page.collect(kScanTimeoutSeconds, "the scan");
    std::fprintf(stderr, "window bench: processor time during the scan main=%.0f ms page=%.0f ms\n",
                 cpu_ms(processes.program) - main_cpu, cpu_ms(processes.web) - page_cpu);
    window_scan.push_back(t.total());
    gaps.push_back(t.longest_gap());

    const std::string id = command(job_state, "create_workspace", {{"name", name}})["id"].get<std::string>();
    command(job_state, "set_workspace_folder", {{"workspaceId", id}, {"rootPath", fs::canonical(folder).string()}});
    json answer;
    const double job_ms = 1000 * bench::seconds_of([&] {
      answer = command(job_state, "scan_directory", {{"workspaceId", id}}, job_app);
    });
    if (answer["scanned"] != kFiles) fail("job scan count");
    job_scan.push_back(job_ms);
    std::fprintf(stderr,
                 "window bench: scan window %.0f ms (%zu progress texts, longest gap between them %.0f ms, "
                 "then %.0f ms until the banner ended), job %.0f ms\n",
                 t.total(), t.changes.size(), t.longest_gap_between_texts(), t.after_last_text(), job_ms);
  }

  note_memory("after the scans");
  std::printf("window_scan_10k_vs_job ratio=%.3f\n", bench::median(window_scan) / bench::median(job_scan));
  std::printf("window_progress_gap_10k ms=%.1f\n", bench::median(gaps));
  std::printf("window_list_10k_busy_vs_idle ratio=%.3f\n", bench::median(busy) / bench::median(idle));
  print_memory("window_rss_10k_mb", full);
  print_memory("window_rss_empty_mb", empty);
  std::fprintf(stderr,
               "window bench: medians of %d: scan window %.0f ms, job %.0f ms (%ld progress events in all); "
               "longest gap of any round %.0f ms; list busy %.0f ms, idle %.0f ms\n",
               rounds, bench::median(window_scan), bench::median(job_scan), job_events.load(),
               *std::max_element(gaps.begin(), gaps.end()), bench::median(busy), bench::median(idle));
  return 0;
}
