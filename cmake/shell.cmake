# The desktop program: configuration, the shell (its GTK-free pieces apart), start-up, the page
# embedded from ui/dist, and the executable.

add_library(config STATIC ${CMAKE_SOURCE_DIR}/config/app_config.cc)
# Dependants include "config/app_config.h": a folder in the build tree holds only a link to config/,
# so the repository root stays off their include path.
set(config_include_dir ${CMAKE_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${config_include_dir})
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/config ${config_include_dir}/config SYMBOLIC)
target_include_directories(config PUBLIC ${config_include_dir})

add_library(shell_core STATIC
  ${CMAKE_SOURCE_DIR}/src/shell/assets.cc
  ${CMAKE_SOURCE_DIR}/src/shell/bridge_message.cc
  ${CMAKE_SOURCE_DIR}/src/shell/bridge_script.cc
  ${CMAKE_SOURCE_DIR}/src/shell/delivery_queue.cc
  ${CMAKE_SOURCE_DIR}/src/shell/permissions.cc
  ${CMAKE_SOURCE_DIR}/src/shell/uri_list.cc)
target_include_directories(shell_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(shell_core PUBLIC config records nlohmann_json::nlohmann_json Threads::Threads)

add_library(shell STATIC ${CMAKE_SOURCE_DIR}/src/shell/shell.cc ${CMAKE_SOURCE_DIR}/src/shell/page_call.cc)
target_link_libraries(shell PUBLIC shell_core commands database platform PkgConfig::GTK3 PkgConfig::WEBKIT)

# The built page, embedded at build time. scripts/build-page makes ui/dist.
set(QUORVANE_PAGE_DIST ${CMAKE_SOURCE_DIR}/ui/dist CACHE PATH "The built page to embed")
if(NOT EXISTS ${QUORVANE_PAGE_DIST}/index.html)
  message(FATAL_ERROR "${QUORVANE_PAGE_DIST}/index.html is missing: run scripts/build-page first")
endif()
file(GLOB_RECURSE page_files CONFIGURE_DEPENDS ${QUORVANE_PAGE_DIST}/*)
set(window_icon ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png)
add_executable(embed_page ${CMAKE_SOURCE_DIR}/tools/embed_page.cc)
target_link_libraries(embed_page PRIVATE OpenSSL::Crypto)
set(embedded_page_cc ${CMAKE_BINARY_DIR}/generated/embedded_page.cc)
add_custom_command(OUTPUT ${embedded_page_cc}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_page ${embedded_page_cc} ${QUORVANE_PAGE_DIST} ${window_icon}
  DEPENDS embed_page ${page_files} ${window_icon}
  COMMENT "Embedding the page from ${QUORVANE_PAGE_DIST}")

add_library(lib STATIC ${CMAKE_SOURCE_DIR}/src/lib/startup.cc ${embedded_page_cc})
target_include_directories(lib PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(lib PUBLIC shell config commands)

add_executable(quorvane ${CMAKE_SOURCE_DIR}/src/main.cc)
target_link_libraries(quorvane PRIVATE lib)

# Draws the icon files; run by hand (make_icons icons) when the mark changes.
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(make_icons EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tools/make_icons.cc)
target_link_libraries(make_icons PRIVATE PkgConfig::GDK_PIXBUF)
