// Start-up failures of the real program that need no display.
#include <gtest/gtest.h>

#include "shell/child_process.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::ChildLaunch;
using testing::run_child;
using testing::TempDir;

TEST(StartupProcess, WithoutADisplayTheShellCannotStart) {
  TempDir home;
  ChildLaunch launch;
  launch.argv = {QUORVANE_PROGRAM};
  launch.env = {{"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"GDK_BACKEND", std::nullopt},
                {"XDG_DATA_HOME", (home.path() / "data").string()}};
  const testing::ChildResult r = run_child(launch);
  ASSERT_FALSE(r.timedOut) << r.output;
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.exitCode, 101) << r.output;
  EXPECT_NE(r.output.find("Quorvane 无法启动: "), std::string::npos) << r.output;
  // The setup hook never ran: nothing was created in the data folder.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / "com.quorvane.desktop"));
}

}  // namespace
}  // namespace quorvane
