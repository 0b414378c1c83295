# The shell's tests: the pieces without a display, the start-up failures as process tests, the
# program under Xvfb, and a WebDriver smoke test of the real program.

set(shell_test_home ${CMAKE_BINARY_DIR}/test-home)
set(shell_test_env
  "HOME=${shell_test_home};XDG_CONFIG_HOME=${shell_test_home}/config;XDG_DATA_HOME=${shell_test_home}/data")

add_executable(shell_tests
  ${CMAKE_CURRENT_LIST_DIR}/assets_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/bridge_message_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/delivery_queue_test.cc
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

# display_test(NAME SOURCES ... LIBS ...): a test program of the real program under a virtual
# display with a session bus. One display at a time: several xvfb-run started together can race
# for a display number. Screenshots go to the build folder.
function(display_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUORVANE_PROGRAM="$<TARGET_FILE:quorvane>"
    SCREENSHOT_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(${name} quorvane)
  add_test(NAME ${name} COMMAND xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- $<TARGET_FILE:${name}>)
  # A whole program of window tests: its limit only catches a hang, and must leave room for the
  # sanitizer build on a machine loaded to the full.
  set_tests_properties(${name} PROPERTIES TIMEOUT 1200 RESOURCE_LOCK xvfb ENVIRONMENT "${shell_test_env}")
endfunction()

pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst x11)
display_test(shell_display_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_test.cc ${CMAKE_CURRENT_LIST_DIR}/x_pointer.cc
  LIBS lib shell_test_support support_loopback PkgConfig::XTST)

# Calls into a page of the real engine, in process.
display_test(shell_page_call_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_call_test.cc LIBS shell)

# The WebDriver client of the browser tests and of the page benchmark.
add_library(webdriver_client STATIC ${CMAKE_CURRENT_LIST_DIR}/webdriver_client.cc)
target_link_libraries(webdriver_client PUBLIC shell_test_support support_loopback CURL::libcurl OpenSSL::Crypto
  nlohmann_json::nlohmann_json)

display_test(shell_webdriver_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/webdriver_test.cc LIBS webdriver_client)

# Browser tests of the whole program: the page driven through WebKitWebDriver on a fixture folder
# of real documents.
# The remote analysis endpoint is a loopback stub (cpp-httplib).
display_test(shell_browser_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_test.cc
  LIBS webdriver_client support_documents PkgConfig::CPP_HTTPLIB OpenSSL::SSL Threads::Threads)

# One program per data folder and the start-up failure dialog: real programs on one display and bus.
display_test(shell_instance_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/single_instance_test.cc ${CMAKE_CURRENT_LIST_DIR}/x_windows.cc
  LIBS lib shell_test_support PkgConfig::XTST)

# The end of the program, a start while it ends, and the announcements of unmounts: the shell in a
# process of its own and the real program.
display_test(shell_quit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quit_test.cc ${CMAKE_CURRENT_LIST_DIR}/x_windows.cc
  LIBS shell shell_test_support database PkgConfig::XTST)

pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
# The window as a screen reader reads it, over the accessibility bus that the web view feeds.
display_test(shell_accessibility_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/accessibility_test.cc
  LIBS webdriver_client PkgConfig::ATSPI)

# The real window while a stick's driver is stopped and a source set aside on it is due: the page,
# another workspace and the close go on as though the stick were not there.
display_test(shell_hung_disk_window_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hung_disk_window_test.cc ${CMAKE_CURRENT_LIST_DIR}/x_windows.cc
  LIBS webdriver_client commands database PkgConfig::XTST)
