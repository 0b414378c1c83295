// Browser tests of the whole program: the real page in WebKitGTK, driven through WebKitWebDriver
// with real pointer and key input, on a folder of real DOCX, PPTX, PDF and TXT files. The folder
// picker is answered through the automation seam (QUORVANE_AUTOMATION_FOLDER).
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/open_gate.h"
#include "shell/webdriver_client.h"
#include "support/documents.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::WebDriver;
using testing::WebDriverSession;

// The documents of the fixture folder, by name, with their bytes as written.
std::map<std::string, std::string> write_fixture(const fs::path& folder) {
  fs::create_directories(folder);
  testing::write_docx(folder / "campus draft.docx", {"智慧校园需求分析", "本文档描述产品需求与使用场景。"});
  testing::write_pptx(folder / "defence.pptx", {"城市绿道答辩材料\n第一部分", "答辩 总结"});
  testing::write_text_pdf(folder / "budget.pdf", {"Quarterly budget summary\nSecond line of the page"});
  std::ofstream(folder / "minutes.txt", std::ios::binary) << "会议纪要 2026 春季\n项目例会记录。\n";
  std::map<std::string, std::string> bytes;
  for (const auto& entry : fs::directory_iterator(folder)) {
    bytes[entry.path().filename().string()] = testing::read_file(entry.path());
  }
  return bytes;
}

// Every file below `folder`, by path relative to it, with its bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = testing::read_file(entry.path());
  }
  return out;
}

// The PNG's pixel size from its header.
std::pair<int, int> png_size(const std::string& png) {
  if (png.size() < 24 || png.substr(0, 8) != std::string("\x89PNG\r\n\x1a\n", 8)) return {0, 0};
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

// Page expressions the waits poll.
const std::string kIdle = "!document.querySelector('.progress-banner')";
std::string rows_are(int count) {
  return "document.querySelectorAll('.file-row').length === " + std::to_string(count);
}
std::string banner_is(const std::string& text) {
  return "(document.querySelector('.message-text') || {}).textContent === " + json(text).dump();
}

// A loopback stand-in for the remote analysis endpoint. It refuses every request at once (the
// analysis then keeps its local suggestion for that file), except request number `held`, which it
// answers only once released: a test cancels while that file is being analysed.
class HeldEndpoint {
 public:
  explicit HeldEndpoint(int held) : held_(held) {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      if (++requests_ == held_) {
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      res.status = 503;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      while (!server_.is_running()) std::this_thread::yield();
    }
  }
  ~HeldEndpoint() {
    release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return port_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Whether the held request has come within `seconds`.
  bool wait_held(int seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return requests_ >= held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  const int held_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0;
  bool released_ = false;
};

// One program started through WebDriver with its own data folder and picker answer.
class BrowserTest : public ::testing::Test {
 protected:
  void start(const fs::path& picker_answer) {
    driver_ = std::make_unique<WebDriver>(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"XDG_DATA_HOME", (tmp_.path() / "data").string()},
        {"QUORVANE_AUTOMATION_FOLDER", picker_answer.string()}});
    ASSERT_TRUE(driver_->ready()) << "WebKitWebDriver did not start";
    page_ = std::make_unique<WebDriverSession>(*driver_, QUORVANE_PROGRAM, json::array({"--automation"}));
    ASSERT_TRUE(page_->ok()) << page_->started().dump();
    // The page has loaded its workspaces and settings.
    ASSERT_TRUE(page_->wait_for("document.querySelector('.app-shell') && document.documentElement.dataset.theme"));
  }

  void TearDown() override {
    page_.reset();
    driver_.reset();
  }

  std::string text(const std::string& css) {
    const json v = page_->value("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                                json::array({css}));
    return v.is_string() ? v.get<std::string>() : "<absent>";
  }

  // Creates a workspace through the new-workspace dialog, the folder taken from the picker.
  void create_workspace(const std::string& name, bool browse) {
    ASSERT_TRUE(page_->click(".workspace-empty"));
    ASSERT_TRUE(page_->wait_for("document.querySelector('.workspace-modal')"));
    ASSERT_TRUE(page_->type(".workspace-modal input:not([readonly])", name));
    if (browse) {
      ASSERT_TRUE(page_->click_text(".folder-picker button", "浏览…"));
      ASSERT_TRUE(page_->wait_for("document.querySelector('.folder-picker input').value !== ''"));
    }
    ASSERT_TRUE(page_->click(".workspace-modal button[type=submit]"));
    ASSERT_TRUE(page_->wait_for("!document.querySelector('.workspace-modal') && document.querySelector('.workspace-item.active')"));
    ASSERT_TRUE(page_->wait_for(banner_is("已创建工作区“" + name + "”。"))) << text(".message-banner");
  }

  // The preview dialog's rows: operation label, full old path, full new path.
  json preview_items() {
    return page_->value(
        "return [...document.querySelectorAll('.preview-item')].map((row) => ({"
        "  tag: row.querySelector('.operation-tag').textContent,"
        "  from: row.querySelector('.preview-paths strong').title,"
        "  to: row.querySelector('.preview-paths span[title]').title }));");
  }

  // Scans the fixture folder of four documents into the new workspace.
  void scan_four() {
    ASSERT_TRUE(page_->click_text(".action-row-left .secondary-button", "扫描文件夹"));
    ASSERT_TRUE(page_->wait_for(kIdle + " && " + rows_are(4), 30)) << text(".message-banner");
  }

  // Saves the stored settings with these fields changed, through the bridge.
  void save_settings(const json& changes) {
    const testing::WebDriverReply saved = page_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "const b = window.__QUORVANE_IPC__;"
        "b.invoke('get_settings').then((s) => b.invoke('save_settings', { settings: { ...s, ...arguments[0] } }))"
        "  .then(() => done(true), (e) => done(String(e)));",
        json::array({changes}));
    ASSERT_EQ(saved.body["value"], json(true)) << saved.body.dump();
  }

  // The class and trimmed text of the element that has the focus.
  std::string focused() {
    const json v = page_->value(
        "const e = document.activeElement; return e ? e.className + '|' + (e.getAttribute('aria-label') || "
        "e.textContent.trim()) : '';");
    return v.is_string() ? v.get<std::string>() : "<none>";
  }

  // Ticks or unticks the bottom bar's "建议移动目录" with a click.
  void set_move_files(bool on) {
    const std::string checked = "document.querySelector('.switch-label input').checked";
    if (page_->value("return " + checked + ";") != json(on)) {
      ASSERT_TRUE(page_->click(".switch-label input"));
    }
    ASSERT_TRUE(page_->wait_for(checked + " === " + (on ? "true" : "false")));
  }

  void open_preview() {
    ASSERT_TRUE(page_->click(".bottom-controls .primary-button"));
    ASSERT_TRUE(page_->wait_for("document.querySelector('.preview-modal .preview-item')")) << text(".message-banner");
  }

  TempDir tmp_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<WebDriverSession> page_;
};

TEST_F(BrowserTest, OrganisesAFolderAndUndoesItByteForByte) {
  const fs::path docs = fs::canonical(tmp_.path()) / "docs";
  const std::map<std::string, std::string> originals = write_fixture(docs);
  ASSERT_NO_FATAL_FAILURE(start(docs));

  ASSERT_NO_FATAL_FAILURE(create_workspace("毕业设计", true));
  EXPECT_EQ(text(".folder-card-info strong"), docs.string());

  ASSERT_TRUE(page_->click_text(".action-row-left .secondary-button", "扫描文件夹"));
  ASSERT_TRUE(page_->wait_for(kIdle + " && " + rows_are(4), 30)) << text(".message-banner");
  EXPECT_EQ(text(".message-text"), "扫描完成，发现 4 个支持的文件。");
  EXPECT_EQ(page_->value("return [...document.querySelectorAll('.status-badge')].map((b) => b.textContent);"),
            json::array({"未分析", "未分析", "未分析", "未分析"}));

  ASSERT_TRUE(page_->click_text(".action-row-left .primary-button", "分析当前文件夹"));
  ASSERT_TRUE(page_->wait_for(kIdle + " && " + banner_is("已分析 4 个文件。请逐项核对建议和来源标签。"), 30))
      << text(".message-banner");
  EXPECT_EQ(page_->value("return document.querySelectorAll('.file-cell.suggestion .placeholder').length;"), 0);

  // Ticking all analysed files through the head checkbox.
  ASSERT_TRUE(page_->click(".check-head input"));
  ASSERT_TRUE(page_->wait_for("document.querySelector('.bottom-bar strong').textContent === '已选择 4 个文件'"));
  EXPECT_EQ(text(".bottom-bar > div:first-child div"), "4 项可预览 · 文件操作始终需要确认");

  // Without moves: every target stays in its folder.
  ASSERT_NO_FATAL_FAILURE(set_move_files(false));
  ASSERT_NO_FATAL_FAILURE(open_preview());
  json items = preview_items();
  ASSERT_EQ(items.size(), 4u) << items.dump();
  for (const json& item : items) {
    EXPECT_EQ(item["tag"], "重命名") << item.dump();
    EXPECT_EQ(fs::path(item["to"].get<std::string>()).parent_path(), docs) << item.dump();
  }
  EXPECT_EQ(text(".preview-stats > div:nth-child(3) strong"), "0");
  ASSERT_TRUE(page_->click_text(".preview-footer .secondary-button", "返回修改"));
  ASSERT_TRUE(page_->wait_for("!document.querySelector('.preview-modal')"));
  EXPECT_EQ(tree(docs), originals) << "a preview changed the folder";

  // With moves: renamed into sub-folders, then executed.
  ASSERT_NO_FATAL_FAILURE(set_move_files(true));
  ASSERT_NO_FATAL_FAILURE(open_preview());
  items = preview_items();
  ASSERT_EQ(items.size(), 4u) << items.dump();
  std::map<std::string, std::string> moved;  // new relative path -> original name
  for (const json& item : items) {
    EXPECT_EQ(item["tag"], "重命名并移动") << item.dump();
    const fs::path from = item["from"].get<std::string>(), to = item["to"].get<std::string>();
    EXPECT_EQ(from.parent_path(), docs) << item.dump();
    EXPECT_NE(to.parent_path(), docs) << item.dump();
    moved[fs::relative(to, docs).string()] = from.filename().string();
  }
  EXPECT_EQ(text(".preview-footer .primary-button"), "应用 4 项更改");
  ASSERT_TRUE(page_->click(".preview-footer .primary-button"));
  ASSERT_TRUE(page_->wait_for("!document.querySelector('.preview-modal') && document.querySelector('.message-banner')", 30));
  ASSERT_FALSE(page_->value("return document.querySelector('.message-banner').classList.contains('error');") == true)
      << text(".message-banner");
  ASSERT_TRUE(page_->wait_for("[...document.querySelectorAll('.status-badge')].every((b) => b.textContent === '已整理')"));

  std::map<std::string, std::string> expected;
  for (const auto& [to, name] : moved) expected[to] = originals.at(name);
  EXPECT_EQ(tree(docs), expected) << "the files on disk are not the previewed renames and moves";

  // Undo puts every file back where it was, byte for byte.
  ASSERT_TRUE(page_->click(".undo-button"));
  ASSERT_TRUE(page_->wait_for("[...document.querySelectorAll('.status-badge')].every((b) => b.textContent !== '已整理')", 30))
      << text(".message-banner");
  EXPECT_FALSE(page_->value("return document.querySelector('.message-banner').classList.contains('error');") == true)
      << text(".message-banner");
  EXPECT_EQ(tree(docs), originals);
}

// Records each change of the progress banner's text in the page, with the spinner's state and the
// bar's width at that moment.
constexpr const char* kRecordProgress = R"JS(
window.__progress = [];
const read = () => {
  const banner = document.querySelector('.progress-banner');
  if (!banner) return;
  const text = banner.querySelector('.progress-text').textContent;
  const seen = window.__progress;
  if (seen.length && seen[seen.length - 1].text === text) return;
  const spinner = banner.querySelector('.spinner');
  seen.push({
    text,
    spinning: !!spinner && spinner.getAnimations().some((a) => a.playState === 'running'),
    bar: banner.querySelector('.progress-track div').getBoundingClientRect().width,
  });
};
new MutationObserver(read).observe(document.body, { subtree: true, childList: true, characterData: true });
)JS";

TEST_F(BrowserTest, AScanOfThousandsOfFilesShowsItsProgressThroughoutWhileTheSpinnerTurns) {
  constexpr int kFiles = 5000, kFolders = 20;
  const fs::path docs = fs::canonical(tmp_.path()) / "many";
  std::vector<fs::path> folders;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path folder = docs / ("part " + std::to_string(i % kFolders));
    if (i < kFolders) {
      fs::create_directories(folder);
      folders.push_back(folder);
    }
    std::ofstream(folder / ("note " + std::to_string(i) + ".txt"), std::ios::binary) << "会议纪要 " << i << "\n";
  }
  // The scan is held as it opens these files, the first, three between and the last, until the
  // page has drawn the progress it reported up to there: what the user sees does not hang on how
  // fast the machine is.
  const std::vector<int> held = {1, 1251, 2501, 3751, kFiles};
  testing::OpenGate gate(folders, {held.begin(), held.end()});
  if (!gate.ready()) GTEST_SKIP() << gate.reason();
  ASSERT_NO_FATAL_FAILURE(start(docs));
  ASSERT_NO_FATAL_FAILURE(create_workspace("大量文件", true));
  ASSERT_EQ(page_->value(std::string(kRecordProgress) + "return true;"), json(true));

  ASSERT_TRUE(page_->click_text(".action-row-left .secondary-button", "扫描文件夹"));
  const std::string prefix = "正在扫描 ", suffix = " / " + std::to_string(kFiles);
  for (const int file : held) {
    SCOPED_TRACE(file);
    ASSERT_EQ(gate.wait_held(std::chrono::minutes(2)), file);
    // Before the first file the total is not known yet.
    const std::string step = file == 1 ? prefix + "0" : prefix + std::to_string(file - 1) + suffix;
    EXPECT_TRUE(page_->wait_for("(document.querySelector('.progress-text') || {}).textContent === " + json(step).dump(), 60))
        << text(".progress-banner");
    gate.release();
  }
  ASSERT_TRUE(page_->wait_for(kIdle + " && " + banner_is("扫描完成，发现 " + std::to_string(kFiles) + " 个支持的文件。"), 180))
      << text(".message-banner") << " / " << text(".progress-banner");
  EXPECT_GT(page_->value("return document.querySelectorAll('.file-row').length;"), json(0));

  const json seen = page_->value("return window.__progress;");
  ASSERT_TRUE(seen.is_array()) << seen.dump();
  // "正在扫描 N / 5000", each shown value above the one before, while the spinner turns, passing
  // every step the scan was held at.
  std::vector<int> shown;
  std::vector<double> bars;
  for (const json& change : seen) {
    const std::string t = change["text"].get<std::string>();
    EXPECT_TRUE(change["spinning"].get<bool>()) << change.dump();
    if (t == prefix + "0") continue;  // the starting value, before the first event
    ASSERT_TRUE(t.starts_with(prefix) && t.ends_with(suffix)) << t;
    const int current = std::stoi(t.substr(prefix.size(), t.size() - prefix.size() - suffix.size()));
    if (!shown.empty()) {
      EXPECT_GT(current, shown.back()) << seen.dump();
    }
    EXPECT_LE(current, kFiles) << seen.dump();
    shown.push_back(current);
    bars.push_back(change["bar"].get<double>());
  }
  for (const int file : held) {
    if (file == 1) continue;
    EXPECT_NE(std::find(shown.begin(), shown.end(), file - 1), shown.end()) << file << " " << seen.dump();
  }
  // The bar's width is set by a style attribute, which the page's policy lets through.
  ASSERT_FALSE(bars.empty());
  EXPECT_GT(bars.back(), bars.front()) << seen.dump();
}

TEST_F(BrowserTest, RefusalsOfTheNativeSideShowInTheErrorBannerUntilClosed) {
  // The picker answers a regular file: the native side refuses it as a folder.
  const fs::path not_a_folder = tmp_.write("notes.txt", "not a folder");
  ASSERT_NO_FATAL_FAILURE(start(not_a_folder));
  ASSERT_NO_FATAL_FAILURE(create_workspace("空白", false));
  EXPECT_EQ(text(".folder-card-info strong"), "尚未选择文件夹");

  ASSERT_TRUE(page_->click_text(".folder-card button", "选择文件夹"));
  ASSERT_TRUE(page_->wait_for("document.querySelector('.message-banner.error')")) << text(".message-banner");
  EXPECT_EQ(text(".message-banner.error .message-text"), "请选择文件夹。");
  EXPECT_EQ(page_->value("return !!document.querySelector('.message-banner.error svg');"), true);
  EXPECT_EQ(text(".folder-card-info strong"), "尚未选择文件夹");

  ASSERT_TRUE(page_->click(".message-banner button[aria-label='关闭提示']"));
  ASSERT_TRUE(page_->wait_for("!document.querySelector('.message-banner')"));

  // Undo, asked at once without confirmation, is refused while the workspace has no folder.
  ASSERT_TRUE(page_->click(".undo-button"));
  ASSERT_TRUE(page_->wait_for("document.querySelector('.message-banner.error')")) << text(".message-banner");
  EXPECT_EQ(text(".message-banner.error .message-text"), "请先选择 Workspace 文件夹。");
}

TEST_F(BrowserTest, ACancelledAnalysisShowsTheSuggestionsTheStoreHolds) {
  const fs::path docs = fs::canonical(tmp_.path()) / "docs";
  write_fixture(docs);
  HeldEndpoint endpoint(2);
  ASSERT_TRUE(endpoint.ok());
  ASSERT_NO_FATAL_FAILURE(start(docs));
  ASSERT_NO_FATAL_FAILURE(create_workspace("取消分析", true));
  ASSERT_NO_FATAL_FAILURE(scan_four());
  ASSERT_NO_FATAL_FAILURE(save_settings({{"aiProvider", "openai"}, {"apiEndpoint", endpoint.url()}, {"apiKey", ""}}));

  // The first file is analysed; the cancel comes while the second one waits for its answer.
  ASSERT_TRUE(page_->click_text(".action-row-left .primary-button", "分析当前文件夹"));
  ASSERT_TRUE(endpoint.wait_held(30)) << text(".message-banner");
  ASSERT_TRUE(page_->click_text(".progress-banner button", "取消"));
  ASSERT_TRUE(page_->wait_for(banner_is("取消请求已发送，正在安全停止。"))) << text(".message-banner");
  endpoint.release();

  ASSERT_TRUE(page_->wait_for(kIdle + " && " + banner_is("分析已取消；已完成 2 个文件。"), 30)) << text(".message-banner");
  EXPECT_EQ(page_->value("return document.querySelector('.message-banner').classList.contains('error');"), true);
  // The list shows the two stored suggestions, and only they can be ticked for a preview.
  EXPECT_TRUE(page_->wait_for("document.querySelectorAll('.file-cell.suggestion .placeholder').length === 2"))
      << page_->value("return [...document.querySelectorAll('.file-cell.suggestion')].map((c) => c.textContent);").dump();
  EXPECT_EQ(page_->value("return [...document.querySelectorAll('.status-badge')].filter((b) => b.textContent === '未分析').length;"),
            2);
  ASSERT_TRUE(page_->click(".check-head input"));
  ASSERT_TRUE(page_->wait_for("document.querySelector('.bottom-bar strong').textContent === '已选择 2 个文件'"));
  EXPECT_EQ(text(".bottom-bar > div:first-child div"), "2 项可预览 · 文件操作始终需要确认");
  EXPECT_EQ(page_->value("return document.querySelector('.bottom-controls .primary-button').disabled;"), false);
  EXPECT_EQ(text(".message-text"), "分析已取消；已完成 2 个文件。");
  EXPECT_EQ(endpoint.requests(), 2);
}

TEST_F(BrowserTest, AFileIsOpenedFromTheKeyboardAndItsRowShowsTheFocusRing) {
  const fs::path docs = fs::canonical(tmp_.path()) / "docs";
  write_fixture(docs);
  ASSERT_NO_FATAL_FAILURE(start(docs));
  ASSERT_NO_FATAL_FAILURE(create_workspace("键盘", true));
  ASSERT_NO_FATAL_FAILURE(scan_four());
  ASSERT_TRUE(page_->click_text(".action-row-left .primary-button", "分析当前文件夹"));
  ASSERT_TRUE(page_->wait_for(kIdle + " && document.querySelectorAll('.file-cell.suggestion .placeholder').length === 0", 30));

  // From the search field, Tab reaches the first row (past the filter and the select-all box).
  ASSERT_TRUE(page_->click(".search-box input"));
  for (int i = 0; i < 6 && !focused().starts_with("file-row"); ++i) ASSERT_TRUE(page_->press_keys({testing::kTab}));
  ASSERT_TRUE(focused().starts_with("file-row")) << focused();
  const std::string first = text(".file-row:nth-child(1) .file-name-block strong");
  const std::string second = text(".file-row:nth-child(2) .file-name-block strong");
  EXPECT_EQ(page_->value("return document.activeElement === document.querySelector('.file-row');"), true);

  ASSERT_TRUE(page_->press_keys({testing::kEnter}));
  ASSERT_TRUE(page_->wait_for("(document.querySelector('.inspector-file strong') || {}).textContent === " + json(first).dump()))
      << text(".inspector");
  ASSERT_TRUE(page_->press_keys({testing::kArrowDown, " "}));
  ASSERT_TRUE(page_->wait_for("(document.querySelector('.inspector-file strong') || {}).textContent === " + json(second).dump()))
      << text(".inspector");
  EXPECT_EQ(page_->value("return document.activeElement === document.querySelectorAll('.file-row')[1];"), true);

  // The ring is the palette's accent (the eyebrow's colour) in both palettes.
  const std::string ring =
      "const row = document.activeElement, s = getComputedStyle(row);"
      "return [s.outlineStyle, s.outlineWidth, s.outlineColor === getComputedStyle(document.querySelector('.eyebrow')).color,"
      "  s.outlineColor];";
  std::map<std::string, json> colours;
  for (const std::string theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    page_->execute("document.documentElement.dataset.theme = arguments[0];", json::array({theme}));
    page_->execute_async("requestAnimationFrame(() => requestAnimationFrame(arguments[0]));");
    const json seen = page_->value(ring);
    ASSERT_TRUE(seen.is_array()) << seen.dump();
    EXPECT_EQ(seen[0], "solid") << seen.dump();
    EXPECT_EQ(seen[1], "2px") << seen.dump();
    EXPECT_EQ(seen[2], true) << seen.dump();
    colours[theme] = seen[3];
    std::ofstream(fs::path(SCREENSHOT_DIR) / ("browser-row-focus-" + theme + ".png"), std::ios::binary)
        << page_->screenshot();
  }
  EXPECT_NE(colours["dark"], colours["light"]);

  // The preview dialog takes the focus to its first control, Escape closes it, and the focus goes
  // back to the button that asked for it.
  ASSERT_TRUE(page_->click(".check-head input"));
  ASSERT_TRUE(page_->wait_for("document.querySelector('.bottom-bar strong').textContent === '已选择 4 个文件'"));
  page_->execute("document.querySelector('.bottom-controls .primary-button').focus();");
  ASSERT_TRUE(page_->press_keys({testing::kEnter}));
  ASSERT_TRUE(page_->wait_for("document.querySelector('.preview-modal .preview-item')")) << text(".message-banner");
  EXPECT_EQ(focused(), "icon-button|关闭预览");
  ASSERT_TRUE(page_->press_keys({testing::kEscape}));
  ASSERT_TRUE(page_->wait_for("!document.querySelector('.preview-modal')"));
  EXPECT_EQ(page_->value("return document.activeElement === document.querySelector('.bottom-controls .primary-button');"),
            true)
      << focused();
}

// Watches the focus from now on: false once it has been outside the open dialog.
constexpr const char* kWatchDialogFocus = R"JS(
window.__stayed = true;
window.__watch = (e) => { if (!e.target.closest('[role=dialog]')) window.__stayed = false; };
document.addEventListener('focusin', window.__watch);
return true;
)JS";
constexpr const char* kStayedInDialog = R"JS(
document.removeEventListener('focusin', window.__watch);
return window.__stayed && !!document.activeElement.closest('[role=dialog]');
)JS";

// The contrast of a focused text field's ring (its border and its shadow) against the first
// background drawn behind it.
constexpr const char* kRingContrast = R"JS(
const field = document.querySelector(arguments[0]);
field.focus();
const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
const lum = (c) => { const [r, g, b] = rgb(c).map((v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
const ratio = (a, b) => { const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x); return (hi + 0.05) / (lo + 0.05); };
let back = field.parentElement;
while (getComputedStyle(back).backgroundColor === 'rgba(0, 0, 0, 0)') back = back.parentElement;
const s = getComputedStyle(field), behind = getComputedStyle(back).backgroundColor;
return [ratio(s.borderTopColor, behind), ratio(s.boxShadow, behind), s.borderTopColor, s.boxShadow, behind];
)JS";

TEST_F(BrowserTest, TheKeyboardStaysInDialogsAndTheFocusLandsOnControlsAfterJobs) {
  constexpr int kNotes = 12;
  const fs::path docs = fs::canonical(tmp_.path()) / "notes";
  fs::create_directories(docs);
  for (int i = 0; i < kNotes; ++i) {
    std::ofstream(docs / ("note " + std::to_string(i) + ".txt"), std::ios::binary) << "会议纪要 第 " << i << " 次例会\n";
  }
  ASSERT_NO_FATAL_FAILURE(start(docs));
  const auto tab_round_dialog = [&](const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(page_->value(kWatchDialogFocus), json(true));
    ASSERT_TRUE(page_->press_with(testing::kShift, testing::kTab, 20));
    ASSERT_TRUE(page_->press_keys(std::vector<std::string>(20, testing::kTab)));
    EXPECT_EQ(page_->value(kStayedInDialog), json(true)) << focused();
  };

  ASSERT_TRUE(page_->click(".workspace-empty"));
  ASSERT_TRUE(page_->wait_for("document.querySelector('.workspace-modal')"));
  ASSERT_NO_FATAL_FAILURE(tab_round_dialog("the new-workspace dialog"));
  ASSERT_TRUE(page_->press_keys({testing::kEscape}));
  ASSERT_TRUE(page_->wait_for("!document.querySelector('.workspace-modal')"));
  ASSERT_NO_FATAL_FAILURE(create_workspace("键盘", true));

  // A scan from the keyboard gives the focus back to its button.
  page_->execute("document.querySelector('.action-row-left .secondary-button').focus();");
  ASSERT_TRUE(page_->press_keys({testing::kEnter}));
  ASSERT_TRUE(page_->wait_for(kIdle + " && " + rows_are(kNotes), 30)) << text(".message-banner");
  ASSERT_TRUE(page_->wait_for("document.activeElement === document.querySelector('.action-row-left .secondary-button')"))
      << focused();
  ASSERT_TRUE(page_->click_text(".action-row-left .primary-button", "分析当前文件夹"));
  ASSERT_TRUE(page_->wait_for(kIdle + " && document.querySelectorAll('.file-cell.suggestion .placeholder').length === 0", 30));

  // Space ticks each row; from the last, Tab passes the inspector's controls to 预览整理.
  page_->execute("document.querySelector('.file-row').focus();");
  std::vector<std::string> tick_all = {" "};
  for (int i = 1; i < kNotes; ++i) tick_all.insert(tick_all.end(), {testing::kArrowDown, " "});
  ASSERT_TRUE(page_->press_keys(tick_all));
  ASSERT_TRUE(page_->wait_for("document.querySelector('.bottom-bar strong').textContent === '已选择 " +
                              std::to_string(kNotes) + " 个文件'"))
      << text(".bottom-bar strong");
  int presses = 0;
  while (presses < 12 && !focused().starts_with("primary-button|预览整理")) {
    ASSERT_TRUE(page_->press_keys({testing::kTab}));
    ++presses;
  }
  EXPECT_LE(presses, 10) << focused();

  // The preview keeps the focus, and its list scrolls with PageDown.
  ASSERT_TRUE(page_->press_keys({testing::kEnter}));
  ASSERT_TRUE(page_->wait_for("document.querySelector('.preview-modal .preview-item')")) << text(".message-banner");
  ASSERT_NO_FATAL_FAILURE(tab_round_dialog("the preview dialog"));
  page_->execute("document.querySelector('.preview-items').focus();");
  ASSERT_EQ(page_->value("const l = document.querySelector('.preview-items'); return l.scrollHeight > l.clientHeight;"),
            json(true));
  ASSERT_TRUE(page_->press_keys({testing::kPageDown}));
  EXPECT_TRUE(page_->wait_for("document.querySelector('.preview-items').scrollTop > 0")) << focused();

  // An execution from the keyboard: its button is gone afterwards, and the focus is on the banner.
  page_->execute("document.querySelector('.preview-footer .primary-button').focus();");
  ASSERT_TRUE(page_->press_keys({testing::kEnter}));
  ASSERT_TRUE(page_->wait_for("!document.querySelector('.preview-modal') && document.querySelector('.message-banner')", 30));
  EXPECT_TRUE(page_->wait_for("document.activeElement === document.querySelector('.message-banner')")) << focused();

  // A focused text field's ring stands out from what lies behind it in both palettes.
  for (const std::string theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    page_->execute("document.documentElement.dataset.theme = arguments[0];", json::array({theme}));
    const json ring = page_->value(kRingContrast, json::array({".rule-input"}));
    ASSERT_TRUE(ring.is_array()) << ring.dump();
    EXPECT_GE(ring[0].get<double>(), 3.0) << ring.dump();
    EXPECT_GE(ring[1].get<double>(), 3.0) << ring.dump();
  }
}

// Whether the focus is on a control the user can see and reach: drawn, inside the window, not
// inert, and not the page itself.
constexpr const char* kFocusOnDrawnControl = R"JS(
const e = document.activeElement;
if (!e || e === document.body || e.closest('[inert]')) return false;
const r = e.getBoundingClientRect();
return r.width > 0 && r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
)JS";

TEST_F(BrowserTest, AWorkspaceMadeFromTheWelcomeByKeysLeavesTheFocusOnItsFirstAction) {
  const fs::path docs = fs::canonical(tmp_.path()) / "docs";
  write_fixture(docs);
  ASSERT_NO_FATAL_FAILURE(start(docs));

  page_->execute("document.querySelector('.welcome-empty .primary-button').focus();");
  ASSERT_TRUE(page_->press_keys({testing::kEnter}));
  ASSERT_TRUE(page_->wait_for("document.activeElement === document.querySelector('.workspace-modal input')")) << focused();
  ASSERT_TRUE(page_->type(".workspace-modal input:not([readonly])", "键盘"));
  // The name field, the chosen folder's field, then 浏览…, which the picker seam answers.
  ASSERT_TRUE(page_->press_keys({testing::kTab, testing::kTab}));
  ASSERT_EQ(focused(), "secondary-button|浏览…");
  ASSERT_TRUE(page_->press_keys({testing::kEnter}));
  ASSERT_TRUE(page_->wait_for("document.querySelector('.folder-picker input').value !== ''"));
  ASSERT_TRUE(page_->press_keys({testing::kTab, testing::kTab}));
  ASSERT_EQ(focused(), "primary-button|创建工作区");
  ASSERT_TRUE(page_->press_keys({testing::kEnter}));
  ASSERT_TRUE(page_->wait_for("!document.querySelector('.workspace-modal') && document.querySelector('.workspace-item.active')"));

  // The welcome's button is gone: the focus is on the new workspace's scan, and Enter starts it.
  EXPECT_TRUE(page_->wait_for("document.activeElement === document.querySelector('.action-row-left .secondary-button')"))
      << focused();
  EXPECT_EQ(page_->value(kFocusOnDrawnControl), json(true)) << focused();
  ASSERT_TRUE(page_->press_keys({testing::kEnter}));
  ASSERT_TRUE(page_->wait_for(kIdle + " && " + rows_are(4), 30)) << text(".message-banner");
}

// The focused row as the keyboard and the view leave it, with the table as assistive tools read it.
constexpr const char* kFocusedRow = R"JS(
const row = document.activeElement, main = document.querySelector('.file-main');
if (!row || !row.classList.contains('file-row')) return { row: false, at: row ? row.className : null };
const view = main.getBoundingClientRect(), box = row.getBoundingClientRect();
const grid = document.querySelector('.file-table');
const rows = [...grid.querySelectorAll('[role=rowgroup] > [role=row]')];
return {
  row: true,
  index: Number(row.dataset.index),
  inView: box.top >= view.top - 0.5 && box.bottom <= view.top + main.clientHeight + 0.5,
  open: (document.querySelector('.inspector-file strong') || {}).textContent === row.querySelector('.file-name-block strong').textContent,
  name: row.getAttribute('aria-label'),
  shown: row.querySelector('.file-name-block strong').textContent,
  stops: rows.filter((r) => r.tabIndex === 0).length,
  stopIsFocused: row.tabIndex === 0,
  others: rows.filter((r) => r !== row).every((r) => r.tabIndex === -1),
  current: rows.filter((r) => r.getAttribute('aria-current') === 'true').length,
  selected: row.getAttribute('aria-selected'),
  rowIndexes: rows.every((r) => Number(r.getAttribute('aria-rowindex')) === Number(r.dataset.index) + 2),
  cells: rows.every((r) => r.querySelectorAll(':scope > [role=gridcell]').length === 4),
  grid: [grid.getAttribute('role'), grid.getAttribute('aria-rowcount'),
    document.getElementById(grid.getAttribute('aria-labelledby')).textContent],
  heads: [...grid.querySelectorAll('.file-table-head[role=row] > [role=columnheader]')].map((h) => h.textContent),
  selectAll: document.querySelector('.check-head input').getAttribute('aria-label'),
};
)JS";

TEST_F(BrowserTest, PageDownAndPageUpMoveTheFocusByAPageOfRowsThatStaysDrawnInViewAndOpen) {
  constexpr int kFiles = 2000;
  const fs::path docs = fs::canonical(tmp_.path()) / "many";
  fs::create_directories(docs);
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(docs / ("note " + std::to_string(i) + ".txt"), std::ios::binary) << "会议纪要 " << i << "\n";
  }
  ASSERT_NO_FATAL_FAILURE(start(docs));
  ASSERT_NO_FATAL_FAILURE(create_workspace("翻页", true));
  ASSERT_TRUE(page_->click_text(".action-row-left .secondary-button", "扫描文件夹"));
  ASSERT_TRUE(page_->wait_for(kIdle + " && " + banner_is("扫描完成，发现 " + std::to_string(kFiles) + " 个支持的文件。"), 120))
      << text(".message-banner");
  ASSERT_TRUE(page_->click(".file-row"));

  const auto row_after = [&](const std::vector<std::string>& keys, int from) {
    EXPECT_TRUE(page_->press_keys(keys));
    EXPECT_TRUE(page_->wait_for("Number((document.activeElement.dataset || {}).index) !== " + std::to_string(from)))
        << focused();
    // The view settles where the key left it before the row is read.
    page_->execute_async("requestAnimationFrame(() => requestAnimationFrame(arguments[0]));");
    const json seen = page_->value(kFocusedRow);
    EXPECT_EQ(seen["row"], true) << seen.dump();
    EXPECT_EQ(seen["inView"], true) << seen.dump();
    EXPECT_EQ(seen["open"], true) << seen.dump();
    EXPECT_EQ(seen["stops"], 1) << seen.dump();
    EXPECT_EQ(seen["stopIsFocused"], true) << seen.dump();
    EXPECT_EQ(seen["others"], true) << seen.dump();
    EXPECT_EQ(seen["current"], 1) << seen.dump();
    return seen;
  };

  const json first = row_after({testing::kPageDown}, 0);
  const int page = first["index"].get<int>();
  EXPECT_GT(page, 3) << first.dump();
  const json second = row_after({testing::kPageDown}, page);
  EXPECT_EQ(second["index"], 2 * page) << second.dump();
  const json back = row_after({testing::kPageUp}, 2 * page);
  EXPECT_EQ(back["index"], page) << back.dump();
  const json down = row_after({testing::kArrowDown}, page);
  EXPECT_EQ(down["index"], page + 1) << down.dump();

  // Assistive tools read a grid of every file, each row with its place, its parts apart and its
  // ticked state; the select-all box says what it does.
  EXPECT_EQ(down["grid"], json::array({"grid", std::to_string(kFiles + 1), "文件列表"})) << down.dump();
  EXPECT_EQ(down["heads"], json::array({"文件", "建议名称", "类型 / 版本", "状态"})) << down.dump();
  EXPECT_EQ(down["selectAll"], "选择全部文件");
  EXPECT_EQ(down["rowIndexes"], true) << down.dump();
  EXPECT_EQ(down["cells"], true) << down.dump();
  const std::string name = down["name"].get<std::string>(), shown = down["shown"].get<std::string>();
  EXPECT_TRUE(name.starts_with(shown + "，等待分析，TXT ") && name.ends_with("，未分析")) << name;
  EXPECT_EQ(down["selected"], "false");
  ASSERT_TRUE(page_->press_keys({" "}));
  EXPECT_TRUE(page_->wait_for("document.activeElement.getAttribute('aria-selected') === 'true'")) << focused();

  // Tab leaves the table and Shift+Tab comes back to the same row, its one stop.
  ASSERT_TRUE(page_->press_keys({testing::kTab}));
  EXPECT_FALSE(focused().starts_with("file-row")) << focused();
  ASSERT_TRUE(page_->press_with(testing::kShift, testing::kTab));
  EXPECT_TRUE(page_->wait_for("Number((document.activeElement.dataset || {}).index) === " + std::to_string(page + 1)))
      << focused();
}

TEST_F(BrowserTest, ThemeSwitchAndScreenshotsAtBothWindowSizes) {
  const fs::path docs = fs::canonical(tmp_.path()) / "docs";
  write_fixture(docs);
  ASSERT_NO_FATAL_FAILURE(start(docs));
  ASSERT_NO_FATAL_FAILURE(create_workspace("截图", true));
  ASSERT_TRUE(page_->click_text(".action-row-left .secondary-button", "扫描文件夹"));
  ASSERT_TRUE(page_->wait_for(kIdle + " && " + rows_are(4), 30)) << text(".message-banner");
  ASSERT_TRUE(page_->click_text(".action-row-left .primary-button", "分析当前文件夹"));
  ASSERT_TRUE(page_->wait_for(kIdle + " && document.querySelectorAll('.file-cell.suggestion .placeholder').length === 0", 30));

  const std::string background = "return getComputedStyle(document.body).backgroundColor;";
  std::map<std::string, json> backgrounds;
  // The stored default is dark: light first, so that each save changes the theme.
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    ASSERT_TRUE(page_->click_text(".main-nav button", "设置"));
    ASSERT_TRUE(page_->wait_for("document.querySelector('.settings-form')"));
    ASSERT_TRUE(page_->click(".settings-form select:has(option[value=dark]) option[value=" + theme + "]"));
    ASSERT_TRUE(page_->wait_for("document.querySelector('.settings-form select:has(option[value=dark])').value === '" +
                                theme + "'"));
    // The theme changes only with the save.
    EXPECT_NE(page_->value("return document.documentElement.dataset.theme;"), theme);
    ASSERT_TRUE(page_->click(".settings-footer button[type=submit]"));
    ASSERT_TRUE(page_->wait_for(banner_is("设置已保存。"))) << text(".message-banner");
    EXPECT_EQ(page_->value("return document.documentElement.dataset.theme;"), theme);
    backgrounds[theme] = page_->value(background);

    // The files view with a file open in the inspector, at the window's full and minimum size.
    ASSERT_TRUE(page_->click_text(".main-nav button", "文件建议"));
    // The click on the nav returns before the files view has drawn its rows.
    ASSERT_TRUE(page_->wait_for("document.querySelector('.file-row')"));
    ASSERT_TRUE(page_->click(".file-row"));
    ASSERT_TRUE(page_->wait_for("document.querySelector('.inspector-heading')"));
    for (const auto& [width, height] : {std::pair{1440, 900}, std::pair{1080, 680}}) {
      ASSERT_TRUE(page_->set_window_size(width, height));
      ASSERT_TRUE(page_->wait_for("window.innerWidth === " + std::to_string(width) +
                                  " && window.innerHeight === " + std::to_string(height)))
          << page_->value("return [window.innerWidth, window.innerHeight];").dump();
      page_->execute_async("requestAnimationFrame(() => requestAnimationFrame(arguments[0]));");
      const std::string png = page_->screenshot();
      EXPECT_EQ(png_size(png), (std::pair{width, height}));
      const std::string name = "browser-" + theme + "-" + std::to_string(width) + "x" + std::to_string(height) + ".png";
      std::ofstream(fs::path(SCREENSHOT_DIR) / name, std::ios::binary) << png;
    }
  }
  EXPECT_NE(backgrounds["dark"], backgrounds["light"]);
}

}  // namespace
}  // namespace quorvane
