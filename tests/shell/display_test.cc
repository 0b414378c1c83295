// The program and its shell under a virtual display (run by xvfb-run with a session bus).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "commands/dispatch.h"
#include "database/store.h"
#include "lib/startup.h"
#include "shell/assets.h"
#include "shell/child_process.h"
#include "shell/shell_gtk.h"
#include "shell/x_pointer.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::accepts_connections;
using testing::ChildLaunch;
using testing::run_child;
using testing::unused_loopback_port;
using testing::TempDir;

// The text the program writes before the setup hook's error; the tests append the expected message
// and a newline.
constexpr const char* kSetupFailure = "Failed to setup app: error encountered during setup hook: ";

// Under automation a failed start is reported on standard error only, without a dialog to close.
testing::ChildResult run_program(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  ChildLaunch launch;
  launch.argv = {QUORVANE_PROGRAM, "--automation"};
  launch.env = std::move(env);
  launch.timeoutSeconds = 60;
  return run_child(launch);
}

TEST(StartupUnderDisplay, DataFolderThatIsARegularFileEndsWithTheStoresMessage) {
  TempDir home;
  const std::filesystem::path data_dir = home.path() / "com.quorvane.desktop";
  // XDG_DATA_HOME points at the temporary home, where a regular file takes the data folder's name.
  home.write("com.quorvane.desktop", "not a folder");
  // The message that opening the store there gives, as the hook must report it.
  Result<Database> expected = open_database((data_dir / "quorvane.sqlite").string());
  // The direct open must fail, or there is no message for the program's output to be compared
  // with.
  ASSERT_FALSE(expected.ok());

  const testing::ChildResult r = run_program({{"XDG_DATA_HOME", home.path().string()}});
  ASSERT_FALSE(r.timedOut) << r.output;
  ASSERT_TRUE(r.exited) << r.output;
  // Both start-up failure cases expect exit code 101.
  EXPECT_EQ(r.exitCode, 101) << r.output;
  // The message must appear whole and end its line, so a longer message that merely starts the
  // same way does not pass.
  EXPECT_NE(r.output.find(kSetupFailure + expected.message() + "\n"), std::string::npos)
      << "expected: " << expected.message() << "\noutput: " << r.output;
}

TEST(StartupUnderDisplay, NoApplicationDataDirectoryEndsWithUnknownPath) {
  // A relative XDG_DATA_HOME with HOME removed is expected to end in the unknown path message.
  const testing::ChildResult r = run_program({{"XDG_DATA_HOME", "relative/data"}, {"HOME", std::nullopt}});
  ASSERT_FALSE(r.timedOut) << r.output;
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.exitCode, 101) << r.output;
  EXPECT_NE(r.output.find(std::string(kSetupFailure) + "unknown path\n"), std::string::npos) << r.output;
}

// ---- the web inspector's loopback server, a way to drive the page, only in automation mode ----

TEST(StartupUnderDisplay, OnlyAutomationModeKeepsTheInspectorServerAndNoModeTheHttpInspector) {
  struct Case {
    bool automation;
    bool serverListens;  // WEBKIT_INSPECTOR_SERVER, which WebDriver needs
  };
  // In automation mode the listening server shows that the check sees one when there is one.
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.automation ? "with --automation" : "without the flag");
    TempDir home;
    // Two free loopback ports, one for the inspector server and one for the HTTP inspector; the
    // asserts stop the test if either was not found or both are the same.
    const int server_port = unused_loopback_port();
    const int http_port = unused_loopback_port();
    ASSERT_GT(server_port, 0);
    ASSERT_GT(http_port, 0);
    ASSERT_NE(server_port, http_port);
    ChildLaunch launch;
    launch.argv = {QUORVANE_PROGRAM};
    if (c.automation) launch.argv.push_back("--automation");
    launch.env = {{"XDG_DATA_HOME", home.path().string()},
                  {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(server_port)},
                  {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(http_port)}};
    // Started without waiting, because a program that starts up keeps running until it is stopped.
    const int pid = testing::start_child(launch);
    // The setup hook makes the store after the web engine has started.
    const std::filesystem::path store = home.path() / "com.quorvane.desktop" / "quorvane.sqlite";
    // Waits up to 600 × 100 ms = 60 s for the store file, which shows that start-up has got past
    // the web engine.
    for (int i = 0; i < 600 && !std::filesystem::exists(store); ++i) usleep(100 * 1000);
    const bool started = std::filesystem::exists(store);
    // Both flags only ever turn from false to true: once a port has accepted a connection, it
    // counts as listening.
    bool server = false, http = false;
    // Up to 20 rounds of 100 ms, about 2 s. The loop leaves early only once a server that should
    // listen has been seen, so where none should listen it runs all 20 rounds and still catches a
    // late listener.
    for (int i = 0; i < 20 && started && !(server && c.serverListens); ++i) {
      server = server || accepts_connections(server_port);
      http = http || accepts_connections(http_port);
      if (!(server && c.serverListens)) usleep(100 * 1000);
    }
    // One last look at the HTTP port, since the loop can end as soon as the inspector server
    // answers.
    http = http || accepts_connections(http_port);
    // Stopped before the asserts, because a failed ASSERT returns from the test and would
    // otherwise leave the child's group running.
    testing::stop_child(pid);
    ASSERT_TRUE(started);
    EXPECT_EQ(server, c.serverListens);
    EXPECT_FALSE(http);
  }
}

// ---- the page and its bridge, in a child process that ends by closing the window ----

[[noreturn]] void fail(const std::string& why) {
  // Exit code 3 fails the EXPECT_EXIT checks that wait for 0, and this line on standard error says
  // why.
  std::cerr << "SCENARIO FAILED: " << why << std::endl;
  _exit(3);
}

// The JSON text a page script returned, parsed; a failed script ends the scenario.
nlohmann::json script_json(JSCValue* value, GError* err, const std::string& what) {
  // A script that threw gives no value and ends the scenario; otherwise this function takes the
  // value and releases it below.
  if (value == nullptr) fail(what + " failed: " + (err ? err->message : "?"));
  gchar* text = jsc_value_to_string(value);
  // Parsed without exceptions: text that is not JSON gives a discarded value, which every later
  // comparison rejects.
  nlohmann::json out = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  g_object_unref(value);
  return out;
}

// Runs in the page: every check's observation, returned as one JSON text.
constexpr const char* kPageScenario = R"JS(
const b = window.__QUORVANE_IPC__;
const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
const r = {};
r.bridge = typeof b;
r.frozen = Object.isFrozen(b);
r.uri = location.href;
r.viewSize = [window.innerWidth, window.innerHeight];
r.sheets = document.styleSheets.length;
r.list = await settle(b.invoke("list_workspaces"));
r.unknown = await settle(b.invoke("listWorkspaces", { skipped: undefined }));
const soon = (p) => Promise.race([settle(p), new Promise((res) => setTimeout(() => res("unanswered"), 5000))]);
r.loneSurrogate = await soon(b.invoke("list\ud800"));
r.acl = await settle(b.invoke("plugin:dialog|message", { message: "x" }));
r.version = await settle(b.invoke("plugin:app|version"));

const order = [];
const stop = await b.listen("quorvane-progress", (p) => order.push("event:" + p.phase + ":" + p.current + "/" + p.total));
const ws = await settle(b.invoke("create_workspace", { name: "W" }));
r.createWorkspace = ws;
if (ws.ok) {
  r.setFolder = await settle(b.invoke("set_workspace_folder", { workspaceId: ws.v.id, rootPath: folder }));
  r.scan = await settle(b.invoke("scan_directory", { workspaceId: ws.v.id }).then((v) => { order.push("answer"); return v; }));
}
stop();
if (ws.ok) r.rescan = await settle(b.invoke("scan_directory", { workspaceId: ws.v.id }));
r.order = order;
r.undefinedKey = await settle(b.invoke("list_files", { workspaceId: undefined }));
// The page may not connect anywhere, not even to a loopback server.
r.loopbackFetch = await Promise.race([
  fetch("http://127.0.0.1:" + port + "/").then(() => "answered", () => "refused"),
  new Promise((res) => setTimeout(() => res("unanswered"), 5000)),
]);
r.violations = window.__violations;
r.alert = (alert("hidden"), confirm("hidden"));
r.opened = window.open("quorvane://app/index.html") === null;
location.href = "file:///etc/hostname";
await new Promise((res) => setTimeout(res, 500));
r.afterNavigation = location.href;
return JSON.stringify(r);
)JS";

// Runs in a world of its own, which the page's policy does not bind: the scheme's answers.
constexpr const char* kSchemeScenario = R"JS(
const r = {};
const first = await fetch("/index.html");
r.policy = first.headers.get("content-security-policy");
const entry = new DOMParser().parseFromString(await first.text(), "text/html");
r.rendered = document.body.querySelectorAll("*").length > entry.body.querySelectorAll("*").length;
const miss = await fetch("/no/such/page");
r.missType = miss.headers.get("content-type");
r.missPolicy = miss.headers.get("content-security-policy");
r.missIsEntry = (await miss.text()) === (await (await fetch("/index.html")).text());
const script = await fetch(document.querySelector("script[src]").getAttribute("src"));
r.scriptType = script.headers.get("content-type");
return JSON.stringify(r);
)JS";

// Records the policy's refusals from the document's start, before the page's own scripts run.
constexpr const char* kViolationRecorder = R"JS(
window.__violations = [];
document.addEventListener("securitypolicyviolation", (e) =>
  window.__violations.push(e.effectiveDirective + " " + e.blockedURI));
)JS";

// Shared through the user-data pointer by the load handler and both script callbacks;
// run_page_scenario keeps it in a static, so its address stays valid while the main loop runs.
struct Scenario {
  // Set by the setup hook before any of the callbacks run.
  ShellApp* app = nullptr;
  std::string folder;
  std::string storePath;
  int listener = -1;  // a loopback server the page must not reach
  int port = 0;
  nlohmann::json observed;
  // Keeps a second finished load from running the page scenario again.
  bool started = false;
};

// A listening loopback socket whose connections nobody accepts: a connection attempt stays queued.
int listen_on_loopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves port 0, so bind takes a free loopback port, which getsockname then
  // reads back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    // Any failing step gives -1, and run_page_scenario then fails the scenario.
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Whether a connection is waiting on the listening socket.
bool connection_waiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout only looks: a queued connection makes a listening socket readable.
  return poll(&p, 1, 0) > 0;
}

void check_observations(const nlohmann::json& r, const Scenario& s) {
  // Each failed expectation ends the process at once through fail, with the whole observation
  // dumped, so only the first failure is reported.
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) fail(what + "\nobserved: " + r.dump());
  };
  expect(r["bridge"] == "object" && r["frozen"] == true, "the bridge is installed and frozen");
  expect(r["uri"] == "quorvane://app/index.html", "the page is served from the embedded assets");
  expect(r["viewSize"] == nlohmann::json{1440, 900}, "the window opens at 1440 by 900");
  expect(r["sheets"].is_number() && r["sheets"].get<int>() > 0, "the page's stylesheet loaded");
  expect(r["list"]["ok"] == true && r["list"]["v"].is_array(), "list_workspaces answers an array");
  expect(r["unknown"] == nlohmann::json{{"ok", false}, {"e", "Command listWorkspaces not found"}},
         "an unknown command is refused with its text");
  // The page invoked a name with an unpaired UTF-16 surrogate; it must come back as an answer with
  // U+FFFD in its place, where the page's five-second race would have recorded unanswered.
  expect(r["loneSurrogate"] == nlohmann::json{{"ok", false}, {"e", "Command list\uFFFD not found"}},
         "a name with a lone surrogate is answered, as an unknown command");
  expect(r["acl"] == nlohmann::json{{"ok", false}, {"e", "Command plugin:dialog|message not allowed by ACL"}},
         "a refused shell command answers the ACL text");
  expect(r["version"] == nlohmann::json{{"ok", true}, {"v", "0.1.0"}}, "plugin:app|version answers");
  expect(r["createWorkspace"]["ok"] == true && r["setFolder"]["ok"] == true && r["scan"]["ok"] == true,
         "a workspace can be created, given a folder and scanned");
  // Waiting progress may collapse to the newest; what is shown comes in order, the last one first.
  const nlohmann::json& order = r["order"];
  // order must end with the final progress, 3 of 3, and then the answer; earlier events may have
  // been collapsed away.
  bool in_order = order.is_array() && order.size() >= 2 && order.back() == "answer" &&
                  order[order.size() - 2] == "event:scan:3/3";
  // Compares each neighbouring pair up to the last event, leaving out "answer", which sorts before
  // "event". String order works because the counts are single digits: ["event:scan:1/3",
  // "event:scan:3/3", "answer"] passes, while two 3/3 events stop at the second.
  for (std::size_t i = 1; in_order && i + 1 < order.size(); ++i) {
    in_order = order[i - 1].get<std::string>() < order[i].get<std::string>();
  }
  // stop() ran before the rescan, so any event of the rescan reaching the listener would sit after
  // "answer" and fail the check above.
  expect(in_order && r["rescan"]["ok"] == true,
         "the scan's progress arrives before its answer, in order, ending with the last, and not after unsubscribing");
  expect(r["undefinedKey"] ==
             nlohmann::json{{"ok", false},
                            {"e", "invalid args `workspaceId` for command `list_files`: command list_files missing "
                                  "required key workspaceId"}},
         "a key whose value is undefined is left out of the arguments");
  // Refused, with no connection queued on the listener, shows the request never reached the server
  // rather than being left unaccepted.
  expect(r["loopbackFetch"] == "refused" && !connection_waiting(s.listener),
         "a fetch from the page to a loopback server is refused before anything is sent");
  // Exactly one recorded refusal, the fetch, so nothing the page itself loaded or ran was blocked.
  expect(r["violations"] == nlohmann::json{"connect-src http://127.0.0.1:" + std::to_string(s.port) + "/"},
         "the page loads and runs under its policy; the only refusal is the fetch");
  // r.alert holds the comma expression's last value, confirm's result, which must be false.
  expect(r["alert"] == false && r["opened"] == true, "script dialogs are not shown and no window opens");
  expect(r["afterNavigation"] == "quorvane://app/index.html", "navigation away from the page is refused");
  expect(std::filesystem::exists(s.storePath), "the store was created in the data folder before the first answer");
}

void check_scheme_observations(const nlohmann::json& r) {
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) fail(what + "\nobserved: " + r.dump());
  };
  // The program's kContentSecurityPolicy as a JSON string, to be compared with the header texts.
  const nlohmann::json policy = std::string(kContentSecurityPolicy);
  expect(r["policy"] == policy, "the page's document carries its policy");
  expect(r["rendered"] == true, "the page's script ran and drew into the document");
  // An unknown path must get the entry HTML itself, with its type and policy, rather than an error
  // answer.
  expect(r["missType"] == "text/html; charset=utf-8" && r["missIsEntry"] == true && r["missPolicy"] == policy,
         "an unknown path is answered with the HTML entry and its policy");
  expect(r["scriptType"] == "text/javascript; charset=utf-8", "the script is served with its type");
}

void on_scheme_scenario_done(GObject* source, GAsyncResult* result, gpointer data);

void on_scenario_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* s = static_cast<Scenario*>(data);
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  s->observed = script_json(value, err, "the page scenario");
  // Chained so the two scripts never run at once; the fifth argument, "scheme-check", is the world
  // name that gives the second script a world of its own.
  check_observations(s->observed, *s);
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(source), kSchemeScenario, -1, nullptr,
                                                 "scheme-check", nullptr, nullptr, on_scheme_scenario_done, s);
}

void on_scheme_scenario_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* s = static_cast<Scenario*>(data);
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  check_scheme_observations(script_json(value, err, "the scheme scenario"));

  GtkWindow* window = shell_main_window(*s->app);
  GdkPixbuf* icon = gtk_window_get_icon(window);
  // A missing icon fails the same way as one of another width.
  if (icon == nullptr || gdk_pixbuf_get_width(icon) != 256) fail("the window carries the 256 px icon");
  // A request below the minimum size is held at 1080 by 680.
  gtk_window_resize(window, 500, 400);
  // The 700 ms give the resize time to take effect before the size is read back.
  g_timeout_add(
      700,
      [](gpointer data) -> gboolean {
        GtkWindow* w = shell_main_window(*static_cast<Scenario*>(data)->app);
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        if (width != 1080 || height != 680) {
          fail("the window cannot be smaller than 1080 by 680; it is " + std::to_string(width) + " by " +
               std::to_string(height));
        }
        // Closing the main window ends the process with 0.
        gtk_window_close(w);
        return G_SOURCE_REMOVE;
      },
      s);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<Scenario*>(data);
  // started keeps any later finished load from starting the scenario a second time.
  if (event != WEBKIT_LOAD_FINISHED || s->started) return;
  s->started = true;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "folder", g_variant_new_string(s->folder.c_str()));
  // folder and port become variables of the page script; the port goes as a double, which reaches
  // the script as a number.
  g_variant_builder_add(&args, "{sv}", "port", g_variant_new_double(s->port));
  webkit_web_view_call_async_javascript_function(view, kPageScenario, -1, g_variant_builder_end(&args), nullptr,
                                                 nullptr, nullptr, on_scenario_done, s);
}

// Runs the shell as the program does (setup hook, command dispatch, embedded page), with `on_load`
// connected to the web view; the scenario must end the process itself.
using LoadHandler = void (*)(WebKitWebView*, WebKitLoadEvent, gpointer);
[[noreturn]] void run_shell_scenario(ShellApp** app_out, LoadHandler on_load, gpointer data,
                                     CommandHandler commands = {}) {
  ShellBuilder builder;
  builder.dialogPlugin = true;
  builder.setup = [app_out, on_load, data](ShellApp& app) {
    // setup_app runs first and its status is returned unchanged, while the test's script, load
    // handler and time limit are added whatever that status is.
    Status status = setup_app(app);
    *app_out = &app;
    WebKitUserScript* recorder =
        webkit_user_script_new(kViolationRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(shell_web_view(app)), recorder);
    // The content manager keeps its own reference, so the local one is released.
    webkit_user_script_unref(recorder);
    // The page's document comes from this loop, which is busy here: the script is in place first.
    g_signal_connect(shell_web_view(app), "load-changed", G_CALLBACK(on_load), data);
    // After 90 s the process ends with code 3 if no scenario has closed the window; fail never
    // returns, so the callback needs no return.
    g_timeout_add_seconds(
        90, [](gpointer) -> gboolean { fail("the scenario did not finish in time"); }, nullptr);
    return status;
  };
  // Without a handler, commands go to dispatch_command as in the program; the scenarios' own
  // handlers forward the names they do not handle in the same way.
  builder.commands = commands ? std::move(commands)
                              : [](ShellApp& app, std::string_view command, std::string_view args, Responder respond) {
                                  dispatch_command(shell_managed_state(app), shell_app_handle(app), command, args,
                                                   std::move(respond));
                                };
  // Any return from run_shell is treated as a failure to start; the scenarios instead expect the
  // process to end with 0 once the main window closes.
  Status st = run_shell(std::move(builder), app_context_entry(), ShellOptions{});
  fail("the shell did not start: " + st.message());
}

[[noreturn]] void run_page_scenario(const std::string& folder, const std::string& store_path) {
  // Static, so the address given to the callbacks stays valid for as long as the process runs.
  static Scenario scenario;
  scenario.folder = folder;
  scenario.storePath = store_path;
  scenario.listener = listen_on_loopback(&scenario.port);
  if (scenario.listener < 0) fail("no loopback server could listen");
  run_shell_scenario(&scenario.app, on_load_changed, &scenario);
}

TEST(PageBridge, AnswersRefusalsEventsInOrderAndTheWindowClosesWithZero) {
  // The threadsafe style runs the statement in a newly executed copy of the test binary instead of
  // a bare fork, so GTK and the web engine start their threads in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir home;
  const std::filesystem::path folder = home.path() / "workspace";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) home.write(std::string("workspace/") + name, name);
  const std::string data_home = (home.path() / "data").string();
  // The death-test child inherits this variable, which puts its data folder in the temporary home.
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  const std::string store = data_home + "/com.quorvane.desktop/quorvane.sqlite";
  // Exit 0 means the window was closed after every check passed; a failed check exits with 3.
  EXPECT_EXIT(run_page_scenario(folder.string(), store), ::testing::ExitedWithCode(0), "");
}

// ---- a folder dragged from another window onto the web view, with real pointer input ----

struct DropScenario {
  ShellApp* app = nullptr;
  std::string uri;
  std::vector<std::pair<int, int>> path;  // pointer positions on the screen, source to target
  // Index in path of the next pointer position.
  std::size_t step = 0;
  bool started = false;
  // Set by the source's drag-begin signal; drag_step waits for it.
  bool dragBegun = false;
};

// A global, because the drop callbacks are connected with no user data and all read it.
DropScenario drop_scenario;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  // Offers the scenario's one URI as the dragged uri-list, ending the array with null as
  // gtk_selection_data_set_uris requires.
  gchar* uris[] = {const_cast<gchar*>(drop_scenario.uri.c_str()), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

void on_drops_read(GObject* source, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
  const nlohmann::json r = script_json(value, err, "reading the drops");
  const nlohmann::json& events = r["events"];
  auto fail_with = [&](const std::string& why) { fail(why + "\nobserved: " + r.dump()); };
  // Three events at least: enter, one or more over events, and drop.
  if (!events.is_array() || events.size() < 3) fail_with("enter, over and drop reach the page");
  // Enter and drop must carry the dragged folder as a plain path, not as the URI the source
  // offered.
  if (events.front()["type"] != "enter" || events.front()["paths"] != nlohmann::json{"/tmp/dropped folder/工作"}) {
    fail_with("the drag's first event is an enter with the dragged paths");
  }
  const nlohmann::json& last = events.back();
  if (last["type"] != "drop" || last["paths"] != nlohmann::json{"/tmp/dropped folder/工作"} ||
      !last["position"]["x"].is_number() || !last["position"]["y"].is_number()) {
    fail_with("the drag ends with a drop carrying the paths and the position");
  }
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    if (events[i]["type"] != "over" || events[i].contains("paths")) fail_with("between them only over events");
  }
  if (r["uri"] != "quorvane://app/index.html") fail_with("the web view did not open the dropped folder");
  gtk_window_close(shell_main_window(*drop_scenario.app));
}

void read_drops() {
  webkit_web_view_evaluate_javascript(shell_web_view(*drop_scenario.app),
                                      "JSON.stringify({ events: window.__drops, uri: location.href })", -1, nullptr,
                                      nullptr, nullptr, on_drops_read, nullptr);
}

// Releases the button once the page has seen the drag enter, so a slow machine cannot drop early.
void release_when_entered(GObject* source, GAsyncResult* result, gpointer) {
  // Errors are ignored here: a failed read counts as not entered and is tried again 100 ms later.
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  // More than zero recorded events means the page has at least seen the enter.
  const bool entered = value != nullptr && jsc_value_to_int32(value) > 0;
  if (value != nullptr) g_object_unref(value);
  if (!entered) {
    g_timeout_add(
        100,
        [](gpointer) -> gboolean {
          webkit_web_view_evaluate_javascript(shell_web_view(*drop_scenario.app), "window.__drops.length", -1,
                                              nullptr, nullptr, nullptr, release_when_entered, nullptr);
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return;
  }
  // Releasing button 1 over the web view drops; the page's events are read a second later, once
  // the drop has had time to arrive.
  testing::fake_button1(false);
  g_timeout_add(
      1000,
      [](gpointer) -> gboolean {
        read_drops();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

gboolean drag_step(gpointer) {
  DropScenario& s = drop_scenario;
  // The pointer goes on only once the drag has begun on the source.
  if (s.step == 4 && !s.dragBegun) return G_SOURCE_CONTINUE;
  // Steps 0 and 1 place the pointer on the source and press button 1 at step 1; steps 2 and 3 move
  // it towards the view, and from step 4 on, motion waits until the drag has begun.
  if (s.step < s.path.size()) {
    testing::fake_pointer_motion(s.path[s.step].first, s.path[s.step].second);
    if (s.step == 1) testing::fake_button1(true);
    ++s.step;
    return G_SOURCE_CONTINUE;
  }
  // Once all 17 positions (2 + 12 + 3) are used, the page's event count is polled before the
  // button is released.
  webkit_web_view_evaluate_javascript(shell_web_view(*s.app), "window.__drops.length", -1, nullptr, nullptr,
                                      nullptr, release_when_entered, nullptr);
  return G_SOURCE_REMOVE;
}

void start_drag(GObject* source, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (value == nullptr) fail(std::string("subscribing to drops failed: ") + (err ? err->message : "?"));
  g_object_unref(value);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_event_box_new();
  gtk_widget_set_size_request(box, 120, 120);
  gtk_container_add(GTK_CONTAINER(window), box);
  // A single uri-list target, dragged with button 1 as a copy.
  static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, kTargets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     drop_scenario.dragBegun = true;
                   }),
                   nullptr);
  gtk_window_move(GTK_WINDOW(window), 1600, 100);
  gtk_widget_show_all(window);

  // The 700 ms let both windows be mapped, so their screen origins can be read.
  g_timeout_add(
      700,
      [](gpointer data) -> gboolean {
        int sx = 0, sy = 0, vx = 0, vy = 0;
        gdk_window_get_origin(gtk_widget_get_window(static_cast<GtkWidget*>(data)), &sx, &sy);
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(shell_web_view(*drop_scenario.app))), &vx, &vy);
        // From the centre of the 120 by 120 box to 400, 300 inside the web view; for example, with
        // the box at 1600, 100 and the view at 0, 0 the path runs from 1660, 160 to 400, 300.
        const int from_x = sx + 60, from_y = sy + 60, to_x = vx + 400, to_y = vy + 300;
        drop_scenario.path.push_back({from_x, from_y});
        drop_scenario.path.push_back({from_x, from_y});
        for (int i = 1; i <= 12; ++i) {
          // Integer steps of i/12 of the way, so i = 12 lands exactly on the target; three
          // positions 5, 10 and 15 pixels further along both axes follow.
          drop_scenario.path.push_back({from_x + (to_x - from_x) * i / 12, from_y + (to_y - from_y) * i / 12});
        }
        for (int i = 1; i <= 3; ++i) drop_scenario.path.push_back({to_x + 5 * i, to_y + 5 * i});
        // One position every 60 ms.
        g_timeout_add(60, drag_step, nullptr);
        return G_SOURCE_REMOVE;
      },
      box);
}

void on_drop_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || drop_scenario.started) return;
  drop_scenario.started = true;
  const char* subscribe =
      "window.__drops = []; await window.__QUORVANE_IPC__.onDragDrop((e) => window.__drops.push(e)); return 1;";
  webkit_web_view_call_async_javascript_function(view, subscribe, -1, nullptr, nullptr, nullptr, nullptr, start_drag,
                                                 nullptr);
}

[[noreturn]] void run_drop_scenario() {
  // The dragged item's URI; on_drops_read expects the page to receive the path it names.
  drop_scenario.uri = "file:///tmp/dropped%20folder/%E5%B7%A5%E4%BD%9C";
  run_shell_scenario(&drop_scenario.app, on_drop_page_loaded, nullptr);
}

// ---- a reload while calls are open: their late answers must not settle the new page's calls ----

struct ReloadScenario {
  ShellApp* app = nullptr;
  // Counts finished loads: the first one opens the held calls, the second one waits on new calls,
  // and any later load is ignored.
  int loads = 0;
  std::vector<Responder> held;     // calls of the first page, answered after the reload
  std::vector<Responder> waiting;  // calls of the reloaded page, whose numbers start again at 1
};

ReloadScenario reload_scenario;

void on_reloaded_calls_settled(GObject* source, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  const nlohmann::json answers = script_json(value, err, "the reloaded page's calls");
  // All ten calls must settle with fresh. The reloaded page numbers its calls from 1 again, so a
  // stale answer matched to one of those numbers would show up here as stale.
  if (answers != nlohmann::json(std::vector<std::string>(10, "fresh"))) {
    fail("each call of the reloaded page gets its own answer; got " + answers.dump());
  }
  gtk_window_close(shell_main_window(*reload_scenario.app));
}

void on_reload_scenario_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (++reload_scenario.loads == 1) {
    // 50 calls left open and not awaited; the script returns at once.
    const char* hold = "for (let i = 0; i < 50; i++) window.__QUORVANE_IPC__.invoke('test_hold'); return 1;";
    webkit_web_view_call_async_javascript_function(view, hold, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  } else if (reload_scenario.loads == 2) {
    const char* wait =
        "return JSON.stringify(await Promise.all("
        "  Array.from({ length: 10 }, () => window.__QUORVANE_IPC__.invoke('test_wait'))));";
    webkit_web_view_call_async_javascript_function(view, wait, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_reloaded_calls_settled, nullptr);
  }
}

void reload_scenario_commands(ShellApp& app, std::string_view command, std::string_view args, Responder respond) {
  ReloadScenario& s = reload_scenario;
  if (command == "test_hold") {
    s.held.push_back(std::move(respond));
    // The reload starts only after all 50 calls have reached the handler, so every one of them is
    // still open across the reload.
    if (s.held.size() == 50) webkit_web_view_reload(shell_web_view(app));
  } else if (command == "test_wait") {
    s.waiting.push_back(std::move(respond));
    if (s.waiting.size() == 10) {
      // The stale answers go out first, while the new page's calls 1 to 10 are still open.
      for (Responder& r : s.held) r(CommandReply{true, R"("stale")"});
      for (Responder& r : s.waiting) r(CommandReply{true, R"("fresh")"});
    }
  } else {
    dispatch_command(shell_managed_state(app), shell_app_handle(app), command, args, std::move(respond));
  }
}

TEST(PageBridge, AfterAReloadLateAnswersOfThePreviousPageAreDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir home;
  const std::string data_home = (home.path() / "data").string();
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  EXPECT_EXIT(run_shell_scenario(&reload_scenario.app, on_reload_scenario_load, nullptr, reload_scenario_commands),
              ::testing::ExitedWithCode(0), "");
}

// ---- a worker's flood of progress: collapsed, shown at most once a frame, all before its answer ----

constexpr int kFloodEvents = 3000;

struct FloodScenario {
  ShellApp* app = nullptr;
  // Joined in on_flood_observed before the window closes, because destroying a joinable
  // std::thread calls std::terminate.
  std::thread worker;
};

FloodScenario flood_scenario;

void on_flood_observed(GObject* source, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  const nlohmann::json r = script_json(value, err, "the flood");
  auto fail_with = [&](const std::string& why) { fail(why + "\nobserved: " + r.dump()); };
  const nlohmann::json& seen = r["seen"];  // [payload, frame] for each call of the listener
  if (!seen.is_array() || seen.empty()) fail_with("the page is shown progress");
  // The last payload shown must be 3000, and the count taken when the invoke settled must equal
  // the final count, so nothing arrived after the answer.
  if (seen.back()[0] != kFloodEvents || r["atAnswer"] != seen.size()) {
    fail_with("the last progress is shown before the answer that follows it, and nothing after it");
  }
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (seen[i][0].get<int>() <= seen[i - 1][0].get<int>()) fail_with("progress is shown in the order posted");
    // The answer shows the waiting progress at once, whatever the frame.
    if (i + 1 < seen.size() && seen[i][1].get<double>() <= seen[i - 1][1].get<double>()) {
      fail_with("progress is shown at most once an animation frame");
    }
  }
  flood_scenario.worker.join();
  gtk_window_close(shell_main_window(*flood_scenario.app));
}

void on_flood_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* observe = R"JS(
const b = window.__QUORVANE_IPC__;
// The page's own first calls are answered first: an answer shows waiting progress at once.
while (!(document.querySelector(".app-shell") && document.documentElement.dataset.theme)) {
  await new Promise((res) => requestAnimationFrame(res));
}
const seen = [];
// The frame's time: the same for everything a frame runs, later for each new frame.
await b.listen("flood", (p) => seen.push([p, document.timeline.currentTime]));
await b.invoke("test_flood");
const atAnswer = seen.length;
return JSON.stringify({ seen, atAnswer });
)JS";
  webkit_web_view_call_async_javascript_function(view, observe, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_flood_observed, nullptr);
}

void flood_commands(ShellApp& app, std::string_view command, std::string_view args, Responder respond) {
  if (command != "test_flood") {
    dispatch_command(shell_managed_state(app), shell_app_handle(app), command, args, std::move(respond));
    return;
  }
  // Like a job: events from a worker over about half a second, then the answer from the same thread.
  flood_scenario.worker = std::thread([handle = shell_app_handle(app), respond = std::move(respond)] {
    for (int i = 1; i <= kFloodEvents; ++i) {
      handle.emit("flood", std::to_string(i));
      // 300 pauses of 2 ms each, so the 3000 events are spread over many animation frames.
      if (i % 10 == 0) usleep(2000);
    }
    // Sent from the worker after its last emit, which is what lets the test require every event to
    // come before the answer.
    respond(CommandReply{true, "true"});
  });
}

TEST(PageBridge, AWorkersFloodOfProgressIsShownOnceAFrameInOrderAndBeforeItsAnswer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir home;
  const std::string data_home = (home.path() / "data").string();
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  // flood_commands answers test_flood from its worker and passes every other command to
  // dispatch_command.
  EXPECT_EXIT(run_shell_scenario(&flood_scenario.app, on_flood_page_loaded, nullptr, flood_commands),
              ::testing::ExitedWithCode(0), "");
}

TEST(PageBridge, AFolderDroppedOnTheWindowReachesThePageAsDragEventsWithItsPath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir home;
  const std::string data_home = (home.path() / "data").string();
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  EXPECT_EXIT(run_drop_scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane
