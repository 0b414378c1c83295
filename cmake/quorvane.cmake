# quorvane_library(NAME DEPS ...): a static library of src/NAME/*.cc.
function(quorvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cc)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# quorvane_tests(NAME [SUPPORT LIB...]): one test program of tests/NAME/*_test.cc, linked to the
# library NAME and to the named test-support libraries only.
function(quorvane_tests name)
  cmake_parse_arguments(ARG "" "" "SUPPORT" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_SUPPORT} GTest::gmock GTest::gtest_main)
  # Tests never see the real user's folders or keys.
  set(test_home ${CMAKE_BINARY_DIR}/test-home)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
    ENVIRONMENT "HOME=${test_home};XDG_CONFIG_HOME=${test_home}/config;XDG_DATA_HOME=${test_home}/data"
    ENVIRONMENT_MODIFICATION "QUORVANE_API_KEY=unset:;OPENAI_API_KEY=unset:")
endfunction()

if(QUORVANE_SANITIZE)
  # The web engine, built without type information, releases its shared pointers through our
  # instrumented copy of the helper, which the vptr check then takes for a bad object.
  add_compile_options(-fno-sanitize=vptr)
endif()
