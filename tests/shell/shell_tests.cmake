# The shell's tests: the pieces without a display, the start-up failures as process tests, the
# program under Xvfb, and a WebDriver smoke test of the real program.

set(shell_test_home ${CMAKE_BINARY_DIR}/test-home)
set(shell_test_env
  "HOME=${shell_test_home};XDG_CONFIG_HOME=${shell_test_home}/config;XDG_DATA_HOME=${shell_test_home}/data")

add_executable(shell_tests
  ${CMAKE_CURRENT_LIST_DIR}/assets_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/bridge_message_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/permissions_test.cc)
target_link_libraries(shell_tests PRIVATE shell_core config GTest::gtest_main)
gtest_discover_tests(shell_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ENVIRONMENT "${shell_test_env}")

add_library(shell_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/child_process.cc)
target_include_directories(shell_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(shell_test_support PUBLIC test_support GTest::gtest)

# Process tests that need no display: the program is started without one.
add_executable(shell_process_tests ${CMAKE_CURRENT_LIST_DIR}/process_test.cc)
target_link_libraries(shell_process_tests PRIVATE shell_test_support database GTest::gtest_main)
target_compile_definitions(shell_process_tests PRIVATE QUORVANE_PROGRAM="$<TARGET_FILE:quorvane>")
add_dependencies(shell_process_tests quorvane)
gtest_discover_tests(shell_process_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ENVIRONMENT "${shell_test_env}")

# Tests under a virtual display with a session bus. One display at a time: several xvfb-run
# started together can race for a display number.
add_executable(shell_display_tests ${CMAKE_CURRENT_LIST_DIR}/display_test.cc ${CMAKE_CURRENT_LIST_DIR}/x_pointer.cc)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst x11)
target_link_libraries(shell_display_tests PRIVATE lib shell_test_support support_loopback PkgConfig::XTST
  GTest::gtest_main)
target_compile_definitions(shell_display_tests PRIVATE QUORVANE_PROGRAM="$<TARGET_FILE:quorvane>")
add_dependencies(shell_display_tests quorvane)
add_test(NAME shell_display_tests
  COMMAND xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- $<TARGET_FILE:shell_display_tests>)
set_tests_properties(shell_display_tests PROPERTIES TIMEOUT 300 RESOURCE_LOCK xvfb ENVIRONMENT "${shell_test_env}")

add_executable(shell_webdriver_tests ${CMAKE_CURRENT_LIST_DIR}/webdriver_test.cc)
target_link_libraries(shell_webdriver_tests PRIVATE shell_test_support CURL::libcurl OpenSSL::Crypto nlohmann_json::nlohmann_json
  GTest::gtest_main)
target_compile_definitions(shell_webdriver_tests PRIVATE QUORVANE_PROGRAM="$<TARGET_FILE:quorvane>"
  SCREENSHOT_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(shell_webdriver_tests quorvane)
add_test(NAME shell_webdriver_tests
  COMMAND xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- $<TARGET_FILE:shell_webdriver_tests>)
set_tests_properties(shell_webdriver_tests PROPERTIES TIMEOUT 300 RESOURCE_LOCK xvfb ENVIRONMENT "${shell_test_env}")

