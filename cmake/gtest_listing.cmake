# Read by ctest (a TEST_INCLUDE_FILES script of each test program, see
# quorv_test): lists the program's tests with --gtest_list_tests and adds each
# as a ctest test with the program's properties. The listing is kept beside the
# program and made again only when the program is newer.
#
# Set by the caller: quorv_program (the program's path), quorv_prefix (the
# test-name prefix, "core."), quorv_props (the set_tests_properties text) and
# quorv_list_timeout (seconds).
#
# A listing that fails or runs out of time does not end ctest's whole run, as
# a failed discovery does: the program gets one test, <prefix><program>.listing,
# which fails and says why, and the listing is tried again on the next run.

get_filename_component(quorv_name "${quorv_program}" NAME)
get_filename_component(quorv_dir "${quorv_program}" DIRECTORY)
set(quorv_list_file "${quorv_program}[list].cmake")

if(NOT EXISTS "${quorv_program}")
  add_test("${quorv_prefix}${quorv_name}.not_built" "${quorv_name}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${quorv_list_file}" OR NOT "${quorv_list_file}" IS_NEWER_THAN "${quorv_program}"
   OR NOT "${quorv_list_file}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  execute_process(COMMAND "${quorv_program}" --gtest_list_tests
    WORKING_DIRECTORY "${quorv_dir}" TIMEOUT ${quorv_list_timeout}
    OUTPUT_VARIABLE quorv_out ERROR_VARIABLE quorv_err RESULT_VARIABLE quorv_result)
  set(quorv_script "")
  if(quorv_result STREQUAL "0")
    # Brackets and semicolons in names would break the list below; gtest
    # names are C++ identifiers with a "/" for parameters, so none are expected.
    string(REPLACE ";" "," quorv_out "${quorv_out}")
    string(REPLACE "\n" ";" quorv_lines "${quorv_out}")
    set(quorv_suite "")
    foreach(quorv_line IN LISTS quorv_lines)
      # "Suite." (or "Prefix/Suite.  # TypeParam = ...") then "  Test" lines
      # ("  Test/name  # GetParam() = ..."): the comments are not part of names.
      string(REGEX REPLACE " +#.*" "" quorv_line "${quorv_line}")
      if(quorv_line MATCHES "^  ([^ ]+)$")
        set(quorv_test "${CMAKE_MATCH_1}")
        set(quorv_full "${quorv_prefix}${quorv_suite}.${quorv_test}")
        string(APPEND quorv_script "add_test([==[${quorv_full}]==] [==[${quorv_program}]==] "
          "[==[--gtest_filter=${quorv_suite}.${quorv_test}]==] --gtest_also_run_disabled_tests)\n"
          "list(APPEND quorv_names [==[${quorv_full}]==])\n")
        if(quorv_suite MATCHES "(^|/)DISABLED_" OR quorv_test MATCHES "^DISABLED_")
          string(APPEND quorv_script "set_tests_properties([==[${quorv_full}]==] PROPERTIES DISABLED TRUE)\n")
        endif()
      elseif(quorv_line MATCHES "^([^ ]+)\\.$")
        set(quorv_suite "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    file(WRITE "${quorv_list_file}" "${quorv_script}")
  else()
    string(REPLACE "\n" "\n  " quorv_err "${quorv_out}${quorv_err}")
    message(WARNING "${quorv_program} --gtest_list_tests: ${quorv_result}\n  ${quorv_err}")
    set(quorv_why "listing the tests of ${quorv_name} failed (${quorv_result}): its tests did not run")
    string(REPLACE "'" "" quorv_why "${quorv_why}")
    set(quorv_full "${quorv_prefix}${quorv_name}.listing")
    # Written, read and removed: the next run lists the program again.
    # Not kept: the next run lists the program again.
    file(REMOVE "${quorv_list_file}")
    add_test("${quorv_full}" /bin/sh -c "echo '${quorv_why}'; exit 1")
    cmake_language(EVAL CODE "set_tests_properties([==[${quorv_full}]==] PROPERTIES ${quorv_props})")
    return()
  endif()
endif()
set(quorv_names "")
include("${quorv_list_file}")
if(quorv_names)
  # The properties are applied here rather than kept in the listing, so a
  # changed declaration (a label, a time-out) holds without a rebuild.
  set_tests_properties(${quorv_names} PROPERTIES WORKING_DIRECTORY "${quorv_dir}"
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  cmake_language(EVAL CODE "set_tests_properties(\${quorv_names} PROPERTIES ${quorv_props})")
endif()
