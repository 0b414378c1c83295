// A small WebDriver client for driving the real program through WebKitWebDriver on loopback.
// Every request and every wait has its own time-out, so a program that never answers ends the
// test instead of hanging it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

struct WebDriverReply {
  long status = 0;  // 0: no answer within the time-out
  nlohmann::json body;
};

// One WebDriver request; `body` may be null (GET, DELETE).
WebDriverReply webdriver_request(const std::string& method, const std::string& url, const nlohmann::json* body,
                                 long timeout_seconds = 60);

// The bytes of a Base64 text (a screenshot); empty when it is not valid Base64.
std::string base64_decode(const std::string& text);

// The new-session request that starts `binary` with exactly `args`.
nlohmann::json session_capabilities(const std::filesystem::path& binary, nlohmann::json args);

// WebKitWebDriver on a free loopback port with these environment changes (handed on to the
// program it starts), stopped with everything it started at the end.
class WebDriver {
 public:
  explicit WebDriver(std::vector<std::pair<std::string, std::optional<std::string>>> env);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  bool ready() const { return ready_; }
  const std::string& base() const { return base_; }

 private:
  int pid_ = -1;
  std::string base_;
  bool ready_ = false;
};

// WebDriver key codes of the keys the tests press.
inline const std::string kTab = "\uE004";
inline const std::string kEnter = "\uE007";
inline const std::string kEscape = "\uE00C";
inline const std::string kArrowDown = "\uE015";
inline const std::string kShift = "\uE008";
inline const std::string kPageUp = "\uE00E";
inline const std::string kPageDown = "\uE00F";

// One session of the program, ended (its window closed) when it goes out of scope.
class WebDriverSession {
 public:
  WebDriverSession(const WebDriver& driver, const std::filesystem::path& binary, nlohmann::json args,
                   long timeout_seconds = 90);
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  bool ok() const { return !id_.empty(); }
  // The driver's answer to the new-session request, for a failure message.
  const nlohmann::json& started() const { return started_; }
  const std::string& url() const { return url_; }

  // Runs `script` as a function body in the page; the reply's body["value"] is its result.
  WebDriverReply execute(const std::string& script, nlohmann::json args = nlohmann::json::array(),
                         long timeout_seconds = 60);
  // Runs `script` with a callback as its last argument; the value handed to it is the result.
  WebDriverReply execute_async(const std::string& script, nlohmann::json args = nlohmann::json::array(),
                               long timeout_seconds = 60);
  // The result of `script`, or null when it failed.
  nlohmann::json value(const std::string& script, nlohmann::json args = nlohmann::json::array());
  // Polls the expression `condition` until it is truthy; false after `timeout_seconds`.
  bool wait_for(const std::string& condition, double timeout_seconds = 20);

  // The element id of the first match of `css`, or empty.
  std::string find(const std::string& css);
  // The element id of the first match of `css` whose trimmed text is `text`, or empty.
  std::string find_text(const std::string& css, const std::string& text);
  // Clicks the element with real pointer input; false when refused.
  bool click_element(const std::string& element);
  // Clicks the first match of `css`; false when absent or refused.
  bool click(const std::string& css);
  // Clicks the first match of `css` whose trimmed text is `text`.
  bool click_text(const std::string& css, const std::string& text);
  // Types `text` into the first match of `css` as key strokes.
  bool type(const std::string& css, const std::string& text);
  // Presses and releases each key in turn, as real key input to the element that has the focus;
  // a key is one character or a WebDriver key code (kTab, kEnter...). False when refused.
  bool press_keys(const std::vector<std::string>& keys);
  // Presses `key` `times` times while `modifier` (kShift...) is held down.
  bool press_with(const std::string& modifier, const std::string& key, int times = 1);
  // The whole web view as PNG bytes; empty on failure.
  std::string screenshot();
  // Resizes the window so that its web view becomes about this size; false when refused.
  bool set_window_size(int width, int height);
  // Ends the session (the program closes its window); true when the driver agreed.
  bool end();

 private:
  // One key input source's steps, performed as one action.
  bool perform_keys(const nlohmann::json& steps);

  std::string id_;
  std::string url_;
  nlohmann::json started_;
};

}  // namespace quorvane::testing
