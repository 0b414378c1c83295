// Smoke test of the real program driven by WebKitWebDriver: started with --automation, a script run
// in the page through the bridge, a screenshot into the build folder, and a clean exit at the end.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "shell/child_process.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using nlohmann::json;
using testing::TempDir;

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Reply {
  long status = 0;
  json body;
};

// One WebDriver request to the driver on loopback, with its own time-out.
Reply request(const std::string& method, const std::string& url, const json* body, long timeout_seconds = 60) {
  Reply reply;
  CURL* curl = curl_easy_init();
  std::string text, payload = body ? body->dump() : "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = json::parse(text, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  std::size_t size = static_cast<std::size_t>(n);
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// WebKitWebDriver on a free loopback port, stopped (with the program it started) at the end.
struct Driver {
  explicit Driver(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    const int port = free_port();
    testing::ChildSpec spec;
    spec.argv = {"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)};
    spec.env = std::move(env);
    pid = testing::start_child(spec);
    base = "http://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 100 && !ready; ++i) {
      ready = request("GET", base + "/status", nullptr, 2).status == 200;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Driver() { testing::stop_child(pid); }

  int pid = -1;
  std::string base;
  bool ready = false;
};

json session_request(const std::filesystem::path& binary, json args) {
  return {{"capabilities",
           {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", std::move(args)}}}}}}}};
}

TEST(WebDriverSmoke, RunsAScriptInThePageTakesAScreenshotAndEndsTheProgramCleanly) {
  TempDir tmp;
  const std::filesystem::path exit_file = tmp.path() / "exit-code";
  const std::filesystem::path wrapper = tmp.write(
      "run-quorvane", "#!/bin/sh\n\"" + std::string(QUORVANE_PROGRAM) + "\" \"$@\"\necho $? > \"" +
                          exit_file.string() + "\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);

  // Under automation the folder picker's answer comes from the environment instead of a dialog.
  const std::string picked = (tmp.path() / "picked folder").string();
  Driver driver({{"XDG_DATA_HOME", (tmp.path() / "data").string()}, {"QUORVANE_AUTOMATION_FOLDER", picked}});
  ASSERT_TRUE(driver.ready) << "WebKitWebDriver did not start";
  const std::string& base = driver.base;

  const json capabilities = session_request(wrapper, json::array({"--automation"}));
  const Reply session = request("POST", base + "/session", &capabilities, 90);
  ASSERT_EQ(session.status, 200) << session.body.dump();
  const std::string id = session.body["value"]["sessionId"].get<std::string>();
  const std::string at = base + "/session/" + id;

  const json script = {
      {"script",
       "const done = arguments[arguments.length - 1];"
       "const painted = () => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));"
       "const b = window.__QUORVANE_IPC__;"
       "b.invoke('list_workspaces').then("
       "  (v) => b.invoke('plugin:dialog|open', { options: { directory: true, multiple: false, title: '选择工作区文件夹' } })"
       "    .then((folder) => painted().then(() => done({ ok: true, v, folder, title: document.title }))),"
       "  (e) => done({ ok: false, e }));"},
      {"args", json::array()}};
  const Reply ran = request("POST", at + "/execute/async", &script);
  ASSERT_EQ(ran.status, 200) << ran.body.dump();
  EXPECT_EQ(ran.body["value"]["ok"], true) << ran.body.dump();
  EXPECT_TRUE(ran.body["value"]["v"].is_array()) << ran.body.dump();
  EXPECT_EQ(ran.body["value"]["title"], "Quorvane") << ran.body.dump();
  EXPECT_EQ(ran.body["value"]["folder"], picked) << ran.body.dump();

  const Reply shot = request("GET", at + "/screenshot", nullptr);
  ASSERT_EQ(shot.status, 200) << shot.body.dump().substr(0, 300);
  const std::string png = base64_decode(shot.body["value"].get<std::string>());
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::ofstream(std::filesystem::path(SCREENSHOT_DIR) / "webdriver-smoke.png", std::ios::binary) << png;

  // Ending the session closes the window; the program ends by itself with 0.
  EXPECT_EQ(request("DELETE", at, nullptr).status, 200);
  std::string code;
  for (int i = 0; i < 200 && code.empty(); ++i) {
    if (std::filesystem::exists(exit_file)) code = testing::read_file(exit_file);
    if (code.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(code, "0\n");
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

TEST(WebDriverSmoke, WithoutTheFlagTheProgramNeverAcceptsAutomation) {
  TempDir tmp;
  Driver driver({{"XDG_DATA_HOME", (tmp.path() / "data").string()}});
  ASSERT_TRUE(driver.ready) << "WebKitWebDriver did not start";
  const json capabilities = session_request(QUORVANE_PROGRAM, json::array());
  // The driver waits for a session that never comes; our own time-out ends the wait.
  EXPECT_NE(request("POST", driver.base + "/session", &capabilities, 15).status, 200);
}

}  // namespace
}  // namespace quorvane
