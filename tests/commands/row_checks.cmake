# A command row edited out of step with its body must fail to build, with the reason named; the
# same row in step builds. The compiler runs on tests/commands/row_out_of_step.cc at test time.
set(row_check_compile ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I${CMAKE_SOURCE_DIR}/src
  ${CMAKE_CURRENT_LIST_DIR}/row_out_of_step.cc)

add_test(NAME commands_row_in_step_builds COMMAND ${row_check_compile})

# Each case: the macro that puts the row out of step, then what the compiler must say.
set(row_check_cases
  "ROW_READS_AN_UNDECLARED_KEY|declares no argument of this key"
  "ROW_SWAPS_TWO_VALUES|string&.* from expression of type [^ ]*const bool"
  "ROW_DECLARES_A_KEY_TWICE|a key appears twice in the command's row")
foreach(row_case IN LISTS row_check_cases)
  string(REPLACE "|" ";" row_case "${row_case}")
  list(GET row_case 0 row_macro)
  list(GET row_case 1 row_expected)
  string(TOLOWER "${row_macro}" row_name)
  add_test(NAME commands_${row_name}_does_not_build COMMAND ${row_check_compile} -D${row_macro})
  # The expected text alone decides: the compiler's exit status is then not looked at.
  set_tests_properties(commands_${row_name}_does_not_build PROPERTIES PASS_REGULAR_EXPRESSION "${row_expected}"
    ENVIRONMENT "LC_ALL=C")
endforeach()
