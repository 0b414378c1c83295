// Accessibility tests of the real window: the program is driven through WebKitWebDriver, and its
// page is read over the accessibility bus (AT-SPI, which the web view feeds) as a screen reader
// reads it: the objects' roles, names, states and text, and the events that tell a screen reader
// what changed while the focus was elsewhere.
#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/open_gate.h"
#include "shell/webdriver_client.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::WebDriver;
using testing::WebDriverSession;

// ---- reading objects ----

// One reference to an accessible object, dropped with it.
class Ax {
 public:
  Ax() = default;
  explicit Ax(AtspiAccessible* a) : a_(a) {}  // takes the reference
  Ax(const Ax& other) : a_(other.a_ ? static_cast<AtspiAccessible*>(g_object_ref(other.a_)) : nullptr) {}
  Ax& operator=(Ax other) {
    std::swap(a_, other.a_);
    return *this;
  }
  ~Ax() {
    if (a_) g_object_unref(a_);
  }
  AtspiAccessible* get() const { return a_; }
  explicit operator bool() const { return a_ != nullptr; }

 private:
  AtspiAccessible* a_ = nullptr;
};

std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

AtspiRole role(const Ax& a) {
  GError* e = nullptr;
  const AtspiRole r = atspi_accessible_get_role(a.get(), &e);
  g_clear_error(&e);
  return r;
}

std::string name(const Ax& a) {
  GError* e = nullptr;
  std::string n = take(atspi_accessible_get_name(a.get(), &e));
  g_clear_error(&e);
  return n;
}

std::string description(const Ax& a) {
  GError* e = nullptr;
  std::string d = take(atspi_accessible_get_description(a.get(), &e));
  g_clear_error(&e);
  return d;
}

std::string attribute(const Ax& a, const std::string& key) {
  GError* e = nullptr;
  GHashTable* all = atspi_accessible_get_attributes(a.get(), &e);
  g_clear_error(&e);
  if (!all) return "";
  const auto* v = static_cast<const char*>(g_hash_table_lookup(all, key.c_str()));
  std::string out = v ? v : "";
  g_hash_table_unref(all);
  return out;
}

bool has_state(const Ax& a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a.get());
  const bool has = set && atspi_state_set_contains(set, state);
  if (set) g_object_unref(set);
  return has;
}

std::vector<Ax> children(const Ax& a) {
  std::vector<Ax> out;
  GError* e = nullptr;
  const int n = atspi_accessible_get_child_count(a.get(), &e);
  g_clear_error(&e);
  for (int i = 0; i < n; ++i) {
    Ax child(atspi_accessible_get_child_at_index(a.get(), i, &e));
    g_clear_error(&e);
    if (child) out.push_back(std::move(child));
  }
  return out;
}

const std::string kObjectChar = "\xEF\xBF\xBC";  // U+FFFC, where a child object stands in a text

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \n") - first + 1);
}

// The text a screen reader reads for an object: its own text, with each child object that stands
// in it read in its place; an object without text of its own is read as its children in order.
// Lines are joined by blanks.
std::string spoken(const Ax& a) {
  std::string own;
  if (AtspiText* text = atspi_accessible_get_text_iface(a.get())) {
    GError* e = nullptr;
    own = take(atspi_text_get_text(text, 0, -1, &e));
    g_clear_error(&e);
    g_object_unref(text);
  }
  std::string out;
  if (trimmed(own).empty()) {
    for (const Ax& child : children(a)) {
      const std::string part = spoken(child);
      if (part.empty()) continue;
      if (!out.empty()) out += " ";
      out += part;
    }
    return out;
  }
  AtspiHypertext* links = atspi_accessible_get_hypertext_iface(a.get());
  int offset = 0;  // in characters, as the hypertext counts them
  for (std::size_t i = 0; i < own.size();) {
    const std::size_t len = g_utf8_skip[static_cast<unsigned char>(own[i])];
    const std::string ch = own.substr(i, len);
    if (ch == kObjectChar && links) {
      GError* e = nullptr;
      const int index = atspi_hypertext_get_link_index(links, offset, &e);
      g_clear_error(&e);
      AtspiHyperlink* link = index < 0 ? nullptr : atspi_hypertext_get_link(links, index, &e);
      g_clear_error(&e);
      if (link) {
        Ax object(atspi_hyperlink_get_object(link, 0, &e));
        g_clear_error(&e);
        if (object) out += spoken(object);
        g_object_unref(link);
      }
    } else if (ch == "\n") {
      out += " ";
    } else if (ch != kObjectChar) {
      out += ch;
    }
    i += len;
    ++offset;
  }
  if (links) g_object_unref(links);
  return trimmed(out);
}

// Every object below `root` (itself included) that `match` accepts, in document order.
void collect(const Ax& root, const std::function<bool(const Ax&)>& match, std::vector<Ax>& out, int depth = 0) {
  if (depth > 60) return;
  if (match(root)) out.push_back(root);
  for (const Ax& child : children(root)) collect(child, match, out, depth + 1);
}

std::vector<Ax> find_all(const Ax& root, const std::function<bool(const Ax&)>& match) {
  std::vector<Ax> out;
  collect(root, match, out);
  return out;
}

std::function<bool(const Ax&)> with_role(AtspiRole r) {
  return [r](const Ax& a) { return role(a) == r; };
}

// The objects below `root` as a screen reader lists them, for a failure message.
std::string outline(const Ax& root, int depth = 0) {
  if (depth > 12) return "";
  std::string out = std::string(depth * 2, ' ') + take(atspi_accessible_get_role_name(root.get(), nullptr)) + " " +
                    json(name(root)).dump() + " " + json(spoken(root)).dump() + "\n";
  for (const Ax& child : children(root)) out += outline(child, depth + 1);
  return out;
}

// ---- hearing events ----

// What a screen reader was told: the event, its object's role, the politeness of the live region
// it happened in (empty outside any), the object's name and the text the event carries (the
// inserted text, the added child's text, or the object's text).
struct Heard {
  std::string type;
  AtspiRole role;
  std::string live;
  std::string name;
  std::string text;
  int detail;
};

std::vector<Heard>& heard() {
  static std::vector<Heard> events;
  return events;
}

void on_event(AtspiEvent* event, void*) {
  if (!event->source) return;
  Ax source(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
  Heard h{event->type, role(source), attribute(source, "container-live"), name(source), "", event->detail1};
  if (G_VALUE_HOLDS_STRING(&event->any_data)) {
    const gchar* s = g_value_get_string(&event->any_data);
    h.text = s ? s : "";
  } else if (G_VALUE_HOLDS_OBJECT(&event->any_data) && g_value_get_object(&event->any_data)) {
    h.text = spoken(Ax(static_cast<AtspiAccessible*>(g_value_dup_object(&event->any_data))));
  }
  heard().push_back(std::move(h));
  g_boxed_free(atspi_event_get_type(), event);
}

// Hands the events that have come to the listener.
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

std::string dump(const std::vector<Heard>& events) {
  std::string out;
  for (const Heard& h : events) {
    out += h.type + " role=" + std::to_string(h.role) + " live=" + h.live + " name=" + json(h.name).dump() +
           " text=" + json(h.text).dump() + " detail=" + std::to_string(h.detail) + "\n";
  }
  return out;
}

// ---- the program ----

class AccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus, so no accessibility bus";
    const int init = atspi_init();
    if ((init != 0 && init != 1) || !atspi_get_a11y_bus()) {
      GTEST_SKIP() << "the accessibility bus cannot be had (at-spi2-core's bus launcher is missing or failed)";
    }
    listener_ = atspi_event_listener_new(on_event, nullptr, nullptr);
    for (const char* type : {"object:text-changed", "object:property-change", "object:children-changed:add", "object:state-changed:selected",
                             "object:state-changed:focused", "object:property-change:accessible-name"}) {
      ASSERT_TRUE(atspi_event_listener_register(listener_, type, nullptr)) << type;
    }
    heard().clear();
  }

  void TearDown() override {
    page_.reset();
    driver_.reset();
    if (listener_) {
      pump();
      atspi_event_listener_deregister(listener_, "object:", nullptr);
      g_object_unref(listener_);
    }
    heard().clear();
  }

  // Starts the program on a data folder of its own, its folder picker answering `folder`, and finds
  // its page on the accessibility bus.
  void start(const fs::path& folder) {
    driver_ = std::make_unique<WebDriver>(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"XDG_DATA_HOME", (tmp_.path() / "data").string()}, {"QUORVANE_AUTOMATION_FOLDER", folder.string()}});
    ASSERT_TRUE(driver_->ready()) << "WebKitWebDriver did not start";
    page_ = std::make_unique<WebDriverSession>(*driver_, QUORVANE_PROGRAM, json::array({"--automation"}));
    ASSERT_TRUE(page_->ok()) << page_->started().dump();
    ASSERT_TRUE(until("document.querySelector('.app-shell') && document.documentElement.dataset.theme"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!document_ && std::chrono::steady_clock::now() < deadline) {
      Ax desktop(atspi_get_desktop(0));
      for (const Ax& app : children(desktop)) {
        if (name(app) != "quorvane") continue;
        std::vector<Ax> docs = find_all(app, with_role(ATSPI_ROLE_DOCUMENT_WEB));
        if (!docs.empty()) document_ = docs.front();
      }
      if (!document_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(document_) << "the window's page is not on the accessibility bus";
  }

  // Polls the page expression `condition` until it holds, hearing the events meanwhile.
  bool until(const std::string& condition, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      pump();
      if (page_->value("return Boolean(" + condition + ");") == json(true)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }

  // Waits until the tree (read afresh each time) has an object that `match` accepts.
  Ax wait_object(const std::function<bool(const Ax&)>& match, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      pump();
      std::vector<Ax> found = find_all(document_, match);
      if (!found.empty()) return found.front();
      if (std::chrono::steady_clock::now() > deadline) return Ax();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string page_text(const std::string& css) {
    const json v = page_->value("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                                json::array({css}));
    return v.is_string() ? v.get<std::string>() : "<absent>";
  }

  void create_workspace(const std::string& workspace) {
    ASSERT_TRUE(page_->click(".workspace-empty"));
    ASSERT_TRUE(until("document.querySelector('.workspace-modal')"));
    ASSERT_TRUE(page_->type(".workspace-modal input:not([readonly])", workspace));
    ASSERT_TRUE(page_->click_text(".folder-picker button", "浏览…"));
    ASSERT_TRUE(until("document.querySelector('.folder-picker input').value !== ''"));
    ASSERT_TRUE(page_->click(".workspace-modal button[type=submit]"));
    ASSERT_TRUE(until("!document.querySelector('.workspace-modal') && document.querySelector('.message-banner')"));
  }

  // The status object (the message banner, whose text is a message) that a screen reader reads.
  Ax message_status(const std::string& text) {
    return wait_object([&](const Ax& a) { return role(a) == ATSPI_ROLE_STATUS_BAR && spoken(a) == text; });
  }

  // Whether a live region of this politeness is told `text` (inserted, or added as an object),
  // waiting for the event up to `seconds`.
  bool told(const std::string& text, const std::string& live, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      pump();
      for (const Heard& h : heard()) {
        if (h.live == live && h.text == text &&
            (h.type == "object:text-changed:insert" || h.type == "object:children-changed:add")) {
          return true;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  TempDir tmp_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<WebDriverSession> page_;
  AtspiEventListener* listener_ = nullptr;
  Ax document_;
};

TEST_F(AccessibilityTest, AScanIsSpokenAndTheGridTellsItsSizeHeadsTicksAndFolders) {
  constexpr int kFiles = 2000, kFolders = 20;
  const fs::path docs = fs::canonical(tmp_.path()) / "many";
  std::vector<fs::path> folders;
  for (int i = 0; i < kFiles - 2; ++i) {
    const fs::path folder = docs / ("part " + std::to_string(i % kFolders));
    if (i < kFolders) {
      fs::create_directories(folder);
      folders.push_back(folder);
    }
    std::ofstream(folder / ("note " + std::to_string(i) + ".txt"), std::ios::binary) << "会议纪要 " << i << "\n";
  }
  // Namesakes in two folders.
  for (const std::string folder : {"甲", "乙"}) {
    fs::create_directories(docs / folder);
    folders.push_back(docs / folder);
    std::ofstream(docs / folder / "报告.txt", std::ios::binary) << "项目周报 " << folder << "\n";
  }
  // The scan is held at three files until the tree has told its progress there.
  const std::vector<int> held = {501, 1001, 1501};
  testing::OpenGate gate(folders, {held.begin(), held.end()});
  if (!gate.ready()) GTEST_SKIP() << gate.reason();
  ASSERT_NO_FATAL_FAILURE(start(docs));
  ASSERT_NO_FATAL_FAILURE(create_workspace("读屏"));
  // Made while the dialog held the page, the notice is told once the page is back, to a reader
  // that has not read the banner (reading it first would make the engine send what it adds there).
  EXPECT_TRUE(told("已创建工作区“读屏”。", "polite")) << dump(heard());
  EXPECT_TRUE(message_status("已创建工作区“读屏”。")) << outline(document_);

  ASSERT_TRUE(page_->click_text(".action-row-left .secondary-button", "扫描文件夹"));
  // The progress text changes in the tree while the scan runs, and each step is told.
  for (const int file : held) {
    SCOPED_TRACE(file);
    ASSERT_EQ(gate.wait_held(std::chrono::minutes(2)), file);
    const std::string step = "正在扫描 " + std::to_string(file - 1) + " / " + std::to_string(kFiles);
    EXPECT_TRUE(wait_object([&](const Ax& a) { return role(a) == ATSPI_ROLE_STATUS_BAR && spoken(a) == step; }, 60))
        << outline(document_);
    EXPECT_TRUE(told(step, "polite")) << dump(heard());
    gate.release();
  }
  const std::string done = "扫描完成，发现 " + std::to_string(kFiles) + " 个支持的文件。";
  ASSERT_TRUE(until("!document.querySelector('.progress-banner') && document.querySelector('.message-banner').textContent === " +
                    json(done).dump(), 120))
      << page_text(".message-banner");
  EXPECT_TRUE(told(done, "polite")) << dump(heard());
  EXPECT_TRUE(message_status(done)) << outline(document_);

  // The grid: the whole list's size in its description and its row count, the heads of its four
  // columns.
  const auto grid_of = [&](const std::string& size) {
    return wait_object([&](const Ax& a) {
      return role(a) == ATSPI_ROLE_TABLE && name(a) == "文件列表" && description(a) == size;
    });
  };
  const Ax grid = grid_of(std::to_string(kFiles) + " 个文件");
  ASSERT_TRUE(grid) << outline(document_);
  EXPECT_TRUE(has_state(grid, ATSPI_STATE_MULTISELECTABLE));
  EXPECT_EQ(attribute(grid, "rowcount"), std::to_string(kFiles + 1));
  AtspiTable* table = atspi_accessible_get_table_iface(grid.get());
  ASSERT_NE(table, nullptr);
  GError* e = nullptr;
  const int drawn_rows = atspi_table_get_n_rows(table, &e);
  g_clear_error(&e);
  // The table interface of this engine counts the rows drawn; the whole count is the attribute
  // and the description.
  EXPECT_GT(drawn_rows, 1);
  EXPECT_LT(drawn_rows, kFiles);
  std::vector<std::string> heads;
  for (int column = 0; column < atspi_table_get_n_columns(table, nullptr); ++column) {
    const Ax head(atspi_table_get_column_header(table, column, &e));
    g_clear_error(&e);
    heads.push_back(head ? name(head) : "<none>");
  }
  g_object_unref(table);
  EXPECT_EQ(heads, (std::vector<std::string>{"文件", "建议名称", "类型 / 版本", "状态"}));

  // Two files of one name are told apart by their folders.
  ASSERT_TRUE(page_->type(".search-box input", "报告"));
  ASSERT_TRUE(until("document.querySelectorAll('.file-row').length === 2"));
  // The new size reaches a reader that keeps what it read: the grid is a new object, or the change
  // of its description was sent.
  const Ax found = grid_of("2 个文件");
  ASSERT_TRUE(found) << outline(document_);
  pump();
  const bool redescribed = std::any_of(heard().begin(), heard().end(), [](const Heard& h) {
    return h.type == "object:property-change:accessible-description" && h.text == "2 个文件";
  });
  EXPECT_TRUE(std::string(ATSPI_OBJECT(found.get())->path) != ATSPI_OBJECT(grid.get())->path || redescribed)
      << dump(heard());
  const auto rows_named = [&](const std::string& start) {
    return find_all(document_, [&](const Ax& a) { return role(a) == ATSPI_ROLE_TABLE_ROW && name(a).starts_with(start); });
  };
  std::vector<std::string> names;
  for (const Ax& row : rows_named("报告.txt，")) names.push_back(name(row));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"报告.txt，乙/报告.txt，等待分析，TXT 17 B，未分析",
                                             "报告.txt，甲/报告.txt，等待分析，TXT 17 B，未分析"}));

  // Space ticks the focused row, which then says it is selected; the next row, opened by the
  // arrow, is the current one and not selected.
  ASSERT_TRUE(page_->click(".file-row"));
  ASSERT_TRUE(until("document.activeElement === document.querySelector('.file-row')"));
  const std::string first = page_->value("return document.activeElement.getAttribute('aria-label');").get<std::string>();
  heard().clear();
  ASSERT_TRUE(page_->press_keys({" "}));
  ASSERT_TRUE(until("document.querySelector('.bottom-bar strong').textContent === '已选择 1 个文件'"));
  const auto row_called = [&](const std::string& row_name) {
    return wait_object([&](const Ax& a) { return role(a) == ATSPI_ROLE_TABLE_ROW && name(a) == row_name; });
  };
  Ax ticked = row_called(first);
  ASSERT_TRUE(ticked);
  EXPECT_TRUE(has_state(ticked, ATSPI_STATE_FOCUSED));
  EXPECT_TRUE(has_state(ticked, ATSPI_STATE_SELECTED)) << outline(found);
  const bool told_ticked = std::any_of(heard().begin(), heard().end(), [&](const Heard& h) {
    return h.type == "object:state-changed:selected" && h.name == first && h.detail == 1;
  });
  EXPECT_TRUE(told_ticked) << dump(heard());
  ASSERT_TRUE(page_->press_keys({testing::kArrowDown}));
  ASSERT_TRUE(until("document.activeElement === document.querySelectorAll('.file-row')[1]"));
  const std::string second = page_->value("return document.activeElement.getAttribute('aria-label');").get<std::string>();
  const Ax open = row_called(second);
  ASSERT_TRUE(open);
  pump();
  EXPECT_FALSE(has_state(open, ATSPI_STATE_SELECTED)) << outline(found);
  EXPECT_EQ(attribute(open, "current"), "true") << outline(found);
  EXPECT_TRUE(has_state(row_called(first), ATSPI_STATE_SELECTED)) << outline(found);
}

TEST_F(AccessibilityTest, NamesAnalysedSinceTheyWereReadThePreviewsCountsAndEachResultAreSpoken) {
  const fs::path docs = fs::canonical(tmp_.path()) / "docs";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"minutes.txt", "会议纪要 2026 春季\n项目例会记录。\n"},
      {"plan.txt", "智慧校园需求分析\n本文档描述产品需求与使用场景。\n"},
      {"notes/budget.txt", "Quarterly budget summary\n"},
  };
  for (const auto& [path, content] : files) {
    fs::create_directories((docs / path).parent_path());
    std::ofstream(docs / path, std::ios::binary) << content;
  }
  ASSERT_NO_FATAL_FAILURE(start(docs));
  ASSERT_NO_FATAL_FAILURE(create_workspace("预览"));
  ASSERT_TRUE(page_->click_text(".action-row-left .secondary-button", "扫描文件夹"));
  ASSERT_TRUE(until("!document.querySelector('.progress-banner') && document.querySelectorAll('.file-row').length === 3"));

  // The rows are read once, as a screen reader that keeps what it read has them: by object.
  const auto rows = [&] {
    std::vector<std::pair<std::string, std::string>> out;  // the object's path on the bus, its name
    for (const Ax& row : find_all(document_, with_role(ATSPI_ROLE_TABLE_ROW))) {
      if (attribute(row, "rowindex") != "1") out.emplace_back(ATSPI_OBJECT(row.get())->path, name(row));
    }
    return out;
  };
  ASSERT_TRUE(wait_object([](const Ax& a) { return role(a) == ATSPI_ROLE_TABLE_ROW && name(a).starts_with("minutes.txt"); }));
  const auto before = rows();
  ASSERT_EQ(before.size(), 3u);
  for (const auto& [path, n] : before) EXPECT_NE(n.find("等待分析"), std::string::npos) << n;
  ASSERT_TRUE(page_->click(".file-row"));
  // The analysis is started without moving the focus from the row.
  page_->execute("document.querySelector('.action-row-left .primary-button').click();");
  ASSERT_TRUE(until("!document.querySelector('.progress-banner') && !document.querySelector('.file-cell.suggestion .placeholder')", 60))
      << page_text(".message-banner");
  const json labels = page_->value("return [...document.querySelectorAll('.file-row')].map((r) => r.getAttribute('aria-label'));");
  std::vector<std::string> expected;
  for (const json& l : labels) expected.push_back(l.get<std::string>());
  // Each row's new name reaches a screen reader that keeps names: the row is a new object, or
  // the change of its name was sent.
  std::vector<std::pair<std::string, std::string>> after;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto names_of = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& [path, n] : list) out.push_back(n);
    return out;
  };
  while (names_of(after = rows()) != expected && std::chrono::steady_clock::now() < deadline) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(names_of(after), expected);
  pump();
  for (const auto& [path, n] : after) {
    const bool same_object = std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.first == path; });
    const bool change_sent = std::any_of(heard().begin(), heard().end(), [&](const Heard& h) {
      return h.type == "object:property-change:accessible-name" && h.text == n;
    });
    EXPECT_TRUE(!same_object || change_sent) << n << "\n" << dump(heard());
  }
  const Ax focused = wait_object([](const Ax& a) { return role(a) == ATSPI_ROLE_TABLE_ROW && has_state(a, ATSPI_STATE_FOCUSED); });
  ASSERT_TRUE(focused) << outline(document_);
  EXPECT_EQ(name(focused), expected.front());
  const std::string analysed = page_text(".message-banner");
  EXPECT_TRUE(told(analysed, "polite")) << analysed << "\n" << dump(heard());

  // The preview says what it will do and its counts, as one sentence.
  ASSERT_TRUE(page_->click(".check-head input"));
  ASSERT_TRUE(page_->click(".bottom-controls .primary-button"));
  ASSERT_TRUE(until("document.querySelector('.preview-modal .preview-item')")) << page_text(".message-banner");
  const json shown = page_->value("return [...document.querySelectorAll('.preview-stats strong')].map((s) => s.textContent);");
  ASSERT_EQ(shown.size(), 4u);
  const std::string counts = shown[0].get<std::string>() + " 重命名，" + shown[1].get<std::string>() + " 移动，" +
                             shown[2].get<std::string>() + " 跳过，" + shown[3].get<std::string>() + " 冲突";
  const std::string summary = page_text("#preview-summary");
  const Ax dialog = wait_object([](const Ax& a) { return role(a) == ATSPI_ROLE_DIALOG && name(a) == "整理预览"; });
  ASSERT_TRUE(dialog) << outline(document_);
  const auto unspaced = [](std::string s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == ' ' && (s.compare(i + 1, 3, "，") == 0 || (out.size() >= 3 && out.compare(out.size() - 3, 3, "，") == 0))) continue;
      out += s[i];
    }
    return out;
  };
  EXPECT_EQ(unspaced(description(dialog)), unspaced(summary + " " + counts));
  EXPECT_NE(unspaced(spoken(dialog)).find(counts), std::string::npos) << outline(dialog);

  // The execution's result, the undo's and a refusal are each told where they appear.
  ASSERT_TRUE(page_->click(".preview-footer .primary-button"));
  ASSERT_TRUE(until("!document.querySelector('.preview-modal') && document.querySelector('.message-banner')", 60));
  const std::string executed = page_text(".message-banner");
  EXPECT_TRUE(told(executed, "polite")) << executed << "\n" << dump(heard());
  EXPECT_TRUE(message_status(executed)) << outline(document_);

  ASSERT_TRUE(page_->click(".undo-button"));
  ASSERT_TRUE(until("document.querySelector('.message-banner') && document.querySelector('.message-banner').textContent !== " +
                    json(executed).dump() + " && !document.querySelector('.progress-banner')", 60));
  const std::string undone = page_text(".message-banner");
  EXPECT_TRUE(told(undone, "polite")) << undone << "\n" << dump(heard());

  ASSERT_TRUE(page_->click(".undo-button"));
  ASSERT_TRUE(until("document.querySelector('.message-banner.error')", 30));
  const std::string refused = page_text(".message-banner");
  EXPECT_TRUE(told(refused, "assertive")) << refused << "\n" << dump(heard());
}

}  // namespace
}  // namespace quorvane
