/*
 * Drives a WebKitWebDriver server for tests. WebDriver starts the server on a free loopback port
 * and polls its status. WebDriverSession opens a session that runs a given browser binary with
 * arguments. Every call goes through webdriver_request, a blocking libcurl request that sends JSON
 * and returns the HTTP status and parsed body. Elements pass around as W3C reference strings, with
 * an empty string for not found, so click and type chain find and act, and a session is deleted by
 * end or on destruction.
 */
#include "shell/webdriver_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "shell/child_process.h"
#include "support/loopback.h"

namespace quorvane::testing {

using nlohmann::json;

namespace {

// The W3C key of an element reference in a WebDriver answer.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// libcurl write callback: it appends each chunk to the std::string set as WRITEDATA, and returning
// the full byte count tells curl the chunk was taken.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

WebDriverReply webdriver_request(const std::string& method, const std::string& url, const json* body,
                                 long timeout_seconds) {
  WebDriverReply reply;
  CURL* curl = curl_easy_init();
  // payload lives to the end of the function because libcurl does not copy CURLOPT_POSTFIELDS
  // data.
  std::string text, payload = body ? body->dump() : "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Turns off curl's use of signals for timeouts, since requests here may run on threads other
  // than the main one.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A proxy set in the environment is never used, even for the loopback server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
  // Status and body are filled in only when the transfer itself succeeds; otherwise the reply
  // keeps its default values.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // With exceptions off, text that is not valid JSON gives a discarded value instead of
    // throwing.
    reply.body = json::parse(text, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

std::string base64_decode(const std::string& text) {
  // Reserves three bytes per four characters plus slack. EVP_DecodeBlock counts padding positions
  // as zero bytes, so a block ending in one '=' gives n = 3, and the two checks below trim that to
  // 2.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  std::size_t size = static_cast<std::size_t>(n);
  if (!text.empty() && text.back() == '=') --size;
  // A second '=' before the last trims one more byte: "xx==" gives n = 3, cut to 1.
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// Builds a W3C new-session body whose alwaysMatch capabilities tell the WebKitGTK driver which
// browser binary to run and with which arguments.
json session_capabilities(const std::filesystem::path& binary, json args) {
  return {{"capabilities",
           {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", std::move(args)}}}}}}}};
}

WebDriver::WebDriver(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  const int port = unused_loopback_port();
  ChildLaunch launch;
  launch.argv = {"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)};
  launch.env = std::move(env);
  pid_ = start_child(launch);
  base_ = "http://127.0.0.1:" + std::to_string(port);
  // Polls /status up to 100 times, each try a 2-second request followed by a 100 ms pause. If the
  // server never answers 200, ready_ stays false, and the constructor still returns normally.
  for (int i = 0; i < 100 && !ready_; ++i) {
    ready_ = webdriver_request("GET", base_ + "/status", nullptr, 2).status == 200;
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

WebDriver::~WebDriver() { stop_child(pid_); }

WebDriverSession::WebDriverSession(const WebDriver& driver, const std::filesystem::path& binary, json args,
                                   long timeout_seconds) {
  const json request = session_capabilities(binary, std::move(args));
  const WebDriverReply reply = webdriver_request("POST", driver.base() + "/session", &request, timeout_seconds);
  // The whole reply is kept, so a failed start can still be inspected.
  started_ = reply.body;
  // On any failure id_ stays empty, which end() reads as no session to delete.
  if (reply.status != 200 || !reply.body.contains("value") || !reply.body["value"].contains("sessionId")) return;
  id_ = reply.body["value"]["sessionId"].get<std::string>();
  url_ = driver.base() + "/session/" + id_;
}

WebDriverSession::~WebDriverSession() { end(); }

WebDriverReply WebDriverSession::execute(const std::string& script, json args, long timeout_seconds) {
  const json body = {{"script", script}, {"args", std::move(args)}};
  return webdriver_request("POST", url_ + "/execute/sync", &body, timeout_seconds);
}

WebDriverReply WebDriverSession::execute_async(const std::string& script, json args, long timeout_seconds) {
  const json body = {{"script", script}, {"args", std::move(args)}};
  return webdriver_request("POST", url_ + "/execute/async", &body, timeout_seconds);
}

json WebDriverSession::value(const std::string& script, json args) {
  const WebDriverReply reply = execute(script, std::move(args));
  // Gives JSON null on a non-200 reply or a body without value, so callers compare against null or
  // an expected value.
  if (reply.status != 200 || !reply.body.contains("value")) return nullptr;
  return reply.body["value"];
}

bool WebDriverSession::wait_for(const std::string& condition, double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  // Boolean() turns any truthy result into true, so the check can compare against json(true).
  const std::string script = "return Boolean(" + condition + ");";
  for (;;) {
    // The condition is evaluated at least once, and once more after the deadline has passed,
    // before giving up.
    if (value(script) == json(true)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string WebDriverSession::find(const std::string& css) {
  const json body = {{"using", "css selector"}, {"value", css}};
  const WebDriverReply reply = webdriver_request("POST", url_ + "/element", &body);
  // An empty string means nothing matched, or the reply had no element reference.
  if (reply.status != 200 || !reply.body["value"].is_object() || !reply.body["value"].contains(kElementKey)) return "";
  return reply.body["value"][kElementKey].get<std::string>();
}

std::string WebDriverSession::find_text(const std::string& css, const std::string& text) {
  // Picks the first element whose trimmed text equals the given text exactly; `|| null` turns a
  // miss into null instead of undefined.
  const json found = value(
      "return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]) || null;",
      json::array({css, text}));
  if (!found.is_object() || !found.contains(kElementKey)) return "";
  return found[kElementKey].get<std::string>();
}

bool WebDriverSession::click_element(const std::string& element) {
  // An empty reference from a failed find returns false without sending a request.
  if (element.empty()) return false;
  const json body = json::object();
  return webdriver_request("POST", url_ + "/element/" + element + "/click", &body).status == 200;
}

bool WebDriverSession::click(const std::string& css) { return click_element(find(css)); }

bool WebDriverSession::click_text(const std::string& css, const std::string& text) {
  return click_element(find_text(css, text));
}

bool WebDriverSession::type(const std::string& css, const std::string& text) {
  const std::string element = find(css);
  if (element.empty()) return false;
  const json body = {{"text", text}};
  return webdriver_request("POST", url_ + "/element/" + element + "/value", &body).status == 200;
}

namespace {

// One keyDown and one keyUp per key, so each key is pressed and released in turn.
void add_press(json& steps, const std::string& key) {
  steps.push_back({{"type", "keyDown"}, {"value", key}});
  steps.push_back({{"type", "keyUp"}, {"value", key}});
}

}  // namespace

bool WebDriverSession::press_keys(const std::vector<std::string>& keys) {
  json steps = json::array();
  for (const std::string& key : keys) add_press(steps, key);
  return perform_keys(steps);
}

bool WebDriverSession::press_with(const std::string& modifier, const std::string& key, int times) {
  // The modifier stays down across all the presses; with times 0 only the modifier goes down and
  // up.
  json steps = json::array({{{"type", "keyDown"}, {"value", modifier}}});
  for (int i = 0; i < times; ++i) add_press(steps, key);
  steps.push_back({{"type", "keyUp"}, {"value", modifier}});
  return perform_keys(steps);
}

bool WebDriverSession::perform_keys(const json& steps) {
  // All steps go in one key input source named keyboard, so they run in order as a single action.
  const json body = {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}})}};
  return webdriver_request("POST", url_ + "/actions", &body).status == 200;
}

std::string WebDriverSession::screenshot() {
  const WebDriverReply shot = webdriver_request("GET", url_ + "/screenshot", nullptr);
  if (shot.status != 200 || !shot.body["value"].is_string()) return "";
  return base64_decode(shot.body["value"].get<std::string>());
}

bool WebDriverSession::set_window_size(int width, int height) {
  const json body = {{"width", width}, {"height", height}};
  return webdriver_request("POST", url_ + "/window/rect", &body).status == 200;
}

bool WebDriverSession::end() {
  if (id_.empty()) return false;
  // id_ is cleared even when the delete fails, so a session is deleted at most once, including by
  // the destructor.
  const bool ended = webdriver_request("DELETE", url_, nullptr, 30).status == 200;
  id_.clear();
  return ended;
}

}  // namespace quorvane::testing
