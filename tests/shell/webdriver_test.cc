// Smoke test of the real program driven by WebKitWebDriver: started with --automation, a script run
// in the page through the bridge, a screenshot into the build folder, and a clean exit at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "shell/webdriver_client.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::WebDriver;
using testing::WebDriverReply;
using testing::WebDriverSession;

TEST(WebDriverSmoke, RunsAScriptInThePageTakesAScreenshotAndEndsTheProgramCleanly) {
  TempDir tmp;
  const std::filesystem::path exit_file = tmp.path() / "exit-code";
  const std::filesystem::path wrapper = tmp.write(
      "run-quorvane", "#!/bin/sh\n\"" + std::string(QUORVANE_PROGRAM) + "\" \"$@\"\necho $? > \"" +
                          exit_file.string() + "\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);

  // Under automation the folder picker's answer comes from the environment instead of a dialog.
  const std::string picked = (tmp.path() / "picked folder").string();
  WebDriver driver({{"XDG_DATA_HOME", (tmp.path() / "data").string()}, {"QUORVANE_AUTOMATION_FOLDER", picked}});
  ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not start";

  WebDriverSession session(driver, wrapper, json::array({"--automation"}));
  ASSERT_TRUE(session.ok()) << session.started().dump();

  const WebDriverReply ran = session.execute_async(
      "const done = arguments[arguments.length - 1];"
      "const painted = () => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));"
      "const b = window.__QUORVANE_IPC__;"
      "b.invoke('list_workspaces').then("
      "  (v) => b.invoke('plugin:dialog|open', { options: { directory: true, multiple: false, title: '选择工作区文件夹' } })"
      "    .then((folder) => painted().then(() => done({ ok: true, v, folder, title: document.title }))),"
      "  (e) => done({ ok: false, e }));");
  ASSERT_EQ(ran.status, 200) << ran.body.dump();
  EXPECT_EQ(ran.body["value"]["ok"], true) << ran.body.dump();
  EXPECT_TRUE(ran.body["value"]["v"].is_array()) << ran.body.dump();
  EXPECT_EQ(ran.body["value"]["title"], "Quorvane") << ran.body.dump();
  EXPECT_EQ(ran.body["value"]["folder"], picked) << ran.body.dump();

  const std::string png = session.screenshot();
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::ofstream(std::filesystem::path(SCREENSHOT_DIR) / "webdriver-smoke.png", std::ios::binary) << png;

  // Ending the session closes the window; the program ends by itself with 0.
  EXPECT_TRUE(session.end());
  std::string code;
  for (int i = 0; i < 200 && code.empty(); ++i) {
    if (std::filesystem::exists(exit_file)) code = testing::read_file(exit_file);
    if (code.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(code, "0\n");
}

TEST(WebDriverSmoke, WithoutTheFlagTheProgramNeverAcceptsAutomation) {
  TempDir tmp;
  WebDriver driver({{"XDG_DATA_HOME", (tmp.path() / "data").string()}});
  ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not start";
  // The driver waits for a session that never comes; our own time-out ends the wait.
  WebDriverSession session(driver, QUORVANE_PROGRAM, json::array(), 15);
  EXPECT_FALSE(session.ok());
}

}  // namespace
}  // namespace quorvane
