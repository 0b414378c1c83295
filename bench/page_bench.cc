// The page of the real program under a virtual display, driven through WebKitWebDriver, on a store
// of one workspace of 10,000 analysed files made through the commands. Times, inside the page:
// the first render of the files view after the `list_files` answer has arrived, one keystroke in
// the search box until the table shows its result, and ticking all analysed files; each from the
// input event (or the answer) until the frame after the change has been drawn. The baseline of
// the ratio is the `list_files` answer itself: from the click that asks for it until its value
// has been parsed in the page.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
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
constexpr int kRounds = 7;
const std::string kWorkspace = "bench 10k";
const std::string kEmpty = "empty";

[[noreturn]] void fail(const std::string& what) { bench::fail("page bench: " + what); }

// One command through the dispatch, waited for; its answer's JSON.
json command(const SharedAppState& state, const std::string& name, const json& args) {
  std::promise<CommandReply> reply;
  dispatch_command(state, AppHandle{}, name, args.dump(), [&](CommandReply r) { reply.set_value(std::move(r)); });
  CommandReply r = reply.get_future().get();
  if (!r.ok) fail(name + ": " + r.body);
  return json::parse(r.body);
}

// The data folder of the program (under XDG_DATA_HOME = `root`) with an empty workspace and the
// 10,000-file one, scanned and analysed.
void build_store(const fs::path& root, const fs::path& folder) {
  fs::remove_all(root);
  fs::create_directories(folder);
  std::mt19937 rng(7);
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(folder / ("note_" + std::to_string(i) + ".txt"), std::ios::binary)
        << "会议纪要 " << i << "\n" << bench::filler_text(rng, 300);
  }
  const fs::path data = root / "com.quorvane.desktop";
  Result<Database> db = open_database((data / "quorvane.sqlite").string());
  if (!db.ok()) fail(db.message());
  auto state = std::make_shared<AppState>(data.string(), std::move(db).value());
  command(state, "create_workspace", {{"name", kEmpty}});
  const std::string id = command(state, "create_workspace", {{"name", kWorkspace}})["id"].get<std::string>();
  command(state, "set_workspace_folder", {{"workspaceId", id}, {"rootPath", folder.string()}});
  if (command(state, "scan_directory", {{"workspaceId", id}})["scanned"] != kFiles) fail("scan count");
  if (command(state, "analyze_files", {{"workspaceId", id}})["analyzed"] != kFiles) fail("analysis count");
}

// Arms a measurement in the page: its start is the first `event` after this call (or, with an
// empty event, now); it ends in the frame after the condition (spliced in where CONDITION stands:
// the page's policy allows no code made from text) first holds.
constexpr const char* kArm = R"JS(
const [event] = arguments;
if (!window.__benchParse) {
  // The moment the page holds a long answer's value: the bridge parses each answer's text.
  const parse = JSON.parse;
  window.__benchParse = { at: 0 };
  JSON.parse = function (text, reviver) {
    const value = parse.call(JSON, text, reviver);
    if (typeof text === "string" && text.length > 1000000) window.__benchParse.at = performance.now();
    return value;
  };
}
const condition = () => (CONDITION);
const m = { start: event ? 0 : performance.now(), dom: 0, painted: 0 };
window.__benchMeasure = m;
if (event) window.addEventListener(event, () => { if (!m.start) m.start = performance.now(); }, { capture: true, once: true });
const observer = new MutationObserver(() => {
  if (!m.start || m.dom || !condition()) return;
  m.dom = performance.now();
  observer.disconnect();
  // A task queued from the frame callback runs once that frame has been drawn.
  requestAnimationFrame(() => setTimeout(() => { m.painted = performance.now(); }, 0));
});
observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
)JS";

constexpr const char* kCollect = R"JS(
const done = arguments[arguments.length - 1];
const poll = () => {
  const m = window.__benchMeasure;
  if (m.painted) done({ start: m.start, dom: m.dom, painted: m.painted, parsed: window.__benchParse.at });
  else setTimeout(poll, 5);
};
poll();
)JS";

struct Timing {
  double start, dom, painted, parsed;
};

class Page {
 public:
  explicit Page(testing::WebDriverSession& session) : s_(session) {}

  void arm(const std::string& event, const std::string& condition) {
    std::string script = kArm;
    script.replace(script.find("CONDITION"), 9, condition);
    if (s_.execute(script, json::array({event})).status != 200) fail("arming a measurement");
  }
  Timing collect() {
    const testing::WebDriverReply r = s_.execute_async(kCollect, json::array(), 60);
    if (r.status != 200) fail("measurement did not end: " + r.body.dump().substr(0, 300));
    const json& v = r.body["value"];
    return {v["start"].get<double>(), v["dom"].get<double>(), v["painted"].get<double>(), v["parsed"].get<double>()};
  }
  void wait(const std::string& condition, const std::string& what) {
    if (!s_.wait_for(condition, 60)) fail("waiting for " + what);
  }
  void click_workspace(const std::string& name) {
    if (!s_.click_text(".workspace-item .workspace-label", name)) fail("clicking workspace " + name);
  }
  void click(const std::string& css) {
    if (!s_.click(css)) fail("clicking " + css);
  }
  void type(const std::string& css, const std::string& keys) {
    if (!s_.type(css, keys)) fail("typing into " + css);
  }
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

 private:
  testing::WebDriverSession& s_;
};

const std::string kAllShown =
    "document.querySelector('.list-toolbar-title span') && "
    "document.querySelector('.list-toolbar-title span').textContent === '10000 / 10000' && "
    "document.querySelector('.file-row') !== null";
const std::string kEmptyShown = "document.querySelector('.files-empty') !== null";
const std::string kSearchShown =
    "document.querySelector('.list-toolbar-title span').textContent !== '10000 / 10000'";
const std::string kAllTicked =
    "document.querySelector('.bottom-bar strong').textContent === '已选择 10000 个文件' && "
    "document.querySelector('.check-head input').checked";
const std::string kNoneTicked = "document.querySelector('.bottom-bar strong').textContent === '已选择 0 个文件'";

}  // namespace

int main() {
  const fs::path root = fs::current_path() / "page-bench";
  const fs::path folder = root / "docs";
  std::fprintf(stderr, "page bench: building the store of %d analysed files...\n", kFiles);
  build_store(root, folder);

  testing::WebDriver driver({{"XDG_DATA_HOME", root.string()}});
  if (!driver.ready()) fail("WebKitWebDriver did not start");
  testing::WebDriverSession session(driver, QUORVANE_PROGRAM, json::array({"--automation"}));
  if (!session.ok()) fail("no session: " + session.started().dump());
  if (!session.set_window_size(1440, 900)) fail("window size");
  Page page(session);
  // The page starts on the latest workspace: the 10,000 files.
  page.wait(kAllShown, "the first list");
  page.settle();

  std::vector<double> render, answer, search, select_all;
  // Up to the change in the document (scripts and the page's own work) of each, for the report.
  std::vector<double> render_dom, search_dom, select_dom;
  for (int round = 0; round < kRounds; ++round) {
    // The files view's first render after the answer: from the empty workspace to the full one.
    page.click_workspace(kEmpty);
    page.wait(kEmptyShown, "the empty workspace");
    page.arm("click", kAllShown);
    page.click_workspace(kWorkspace);
    const Timing list = page.collect();
    if (list.parsed <= list.start) fail("the list's answer was not seen");
    answer.push_back(list.parsed - list.start);
    render.push_back(list.painted - list.parsed);
    render_dom.push_back(list.dom - list.parsed);
    // The search texts of a new list are prepared while the page is idle, as a user pauses.
    page.settle();

    page.arm("keydown", kSearchShown);
    page.type(".search-box input", "7");
    const Timing searched = page.collect();
    search.push_back(searched.painted - searched.start);
    search_dom.push_back(searched.dom - searched.start);
    page.type(".search-box input", "\xEE\x80\x83");  // Backspace
    page.wait(kAllShown, "the cleared search");

    page.arm("click", kAllTicked);
    page.click(".check-head input");
    const Timing ticked = page.collect();
    select_all.push_back(ticked.painted - ticked.start);
    select_dom.push_back(ticked.dom - ticked.start);
    page.click(".check-head input");
    page.wait(kNoneTicked, "the cleared selection");
  }

  const double render_ms = bench::median(render), answer_ms = bench::median(answer);
  std::printf("page_list_10k ms=%.1f\n", render_ms);
  std::printf("page_search_10k ms=%.1f\n", bench::median(search));
  std::printf("page_select_all_10k ms=%.1f\n", bench::median(select_all));
  std::printf("page_list_10k_vs_list_files ratio=%.3f\n", render_ms / answer_ms);
  std::fprintf(stderr, "page bench: list_files answer %.1f ms; document changed after %.1f / %.1f / %.1f ms "
               "(list / search / select all; medians of %d)\n",
               answer_ms, bench::median(render_dom), bench::median(search_dom), bench::median(select_dom), kRounds);
  return 0;
}
