# Read by ctest (a TEST_INCLUDE_FILES script of each test program, see
# quorv_test): lists the program's tests with --gtest_list_tests and adds each
# as a ctest test with the properties of the file that declares it. The
# listing is kept beside the program and made again only when the program is
# newer.
#
# Set by the caller: quorv_program (the program's path), quorv_prefix (the
# test-name prefix, "core."), quorv_files (the names of the program's test
# files, without extension), quorv_props_<file> (the set_tests_properties text
# of each file), quorv_props (that of a failed listing) and quorv_list_timeout
# (seconds).
#
# A listing that fails or runs out of time does not end ctest's whole run, as
# a failed discovery does: the program gets one test, <prefix><program>.listing,
# which fails and says why, and the listing is tried again on the next run.

get_filename_component(quorv_name "${quorv_program}" NAME)
get_filename_component(quorv_dir "${quorv_program}" DIRECTORY)
set(quorv_list_file "${quorv_program}[list].cmake")
set(quorv_json_file "${quorv_program}[list].json")

if(NOT EXISTS "${quorv_program}")
  add_test("${quorv_prefix}${quorv_name}.not_built" "${quorv_name}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${quorv_list_file}" OR NOT "${quorv_list_file}" IS_NEWER_THAN "${quorv_program}"
   OR NOT "${quorv_list_file}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  file(REMOVE "${quorv_json_file}")
  # The JSON listing names the source file of each test.
  execute_process(COMMAND "${quorv_program}" --gtest_list_tests "--gtest_output=json:${quorv_json_file}"
    WORKING_DIRECTORY "${quorv_dir}" TIMEOUT ${quorv_list_timeout}
    OUTPUT_VARIABLE quorv_out ERROR_VARIABLE quorv_err RESULT_VARIABLE quorv_result)
  set(quorv_why "")
  if(NOT quorv_result STREQUAL "0")
    string(REPLACE "\n" "\n  " quorv_err "${quorv_out}${quorv_err}")
    message(WARNING "${quorv_program} --gtest_list_tests: ${quorv_result}\n  ${quorv_err}")
    set(quorv_why "listing the tests of ${quorv_name} failed (${quorv_result}): its tests did not run")
  elseif(NOT EXISTS "${quorv_json_file}")
    set(quorv_why "listing the tests of ${quorv_name} wrote no ${quorv_json_file}: its tests did not run")
  else()
    file(READ "${quorv_json_file}" quorv_json)
    set(quorv_script "")
    set(quorv_unknown "")
    string(JSON quorv_suites LENGTH "${quorv_json}" testsuites)
    if(quorv_suites GREATER 0)
      math(EXPR quorv_last "${quorv_suites} - 1")
      foreach(quorv_i RANGE ${quorv_last})
        string(JSON quorv_suite_json GET "${quorv_json}" testsuites ${quorv_i})
        string(JSON quorv_suite GET "${quorv_suite_json}" name)
        string(JSON quorv_tests LENGTH "${quorv_suite_json}" testsuite)
        if(quorv_tests EQUAL 0)
          continue()
        endif()
        math(EXPR quorv_tests_last "${quorv_tests} - 1")
        foreach(quorv_j RANGE ${quorv_tests_last})
          string(JSON quorv_test GET "${quorv_suite_json}" testsuite ${quorv_j} name)
          string(JSON quorv_file GET "${quorv_suite_json}" testsuite ${quorv_j} file)
          get_filename_component(quorv_file "${quorv_file}" NAME_WE)
          # (ctest reads this script under old policies: no IN_LIST.)
          list(FIND quorv_files "${quorv_file}" quorv_known)
          if(quorv_known EQUAL -1)
            list(APPEND quorv_unknown "${quorv_suite}.${quorv_test} (${quorv_file})")
            continue()
          endif()
          # gtest names are C++ identifiers with a "/" for parameters: no
          # brackets or semicolons to break the script below.
          set(quorv_full "${quorv_prefix}${quorv_suite}.${quorv_test}")
          string(APPEND quorv_script "add_test([==[${quorv_full}]==] [==[${quorv_program}]==] "
            "[==[--gtest_filter=${quorv_suite}.${quorv_test}]==] --gtest_also_run_disabled_tests)\n"
            "list(APPEND quorv_names_${quorv_file} [==[${quorv_full}]==])\n")
          if(quorv_suite MATCHES "(^|/)DISABLED_" OR quorv_test MATCHES "^DISABLED_")
            string(APPEND quorv_script "set_tests_properties([==[${quorv_full}]==] PROPERTIES DISABLED TRUE)\n")
          endif()
        endforeach()
      endforeach()
    endif()
    if(quorv_unknown)
      set(quorv_why "${quorv_name} has tests from files no quorv_test declares: ${quorv_unknown}")
    else()
      file(WRITE "${quorv_list_file}" "${quorv_script}")
    endif()
  endif()
  if(quorv_why)
    string(REPLACE "'" "" quorv_why "${quorv_why}")
    set(quorv_full "${quorv_prefix}${quorv_name}.listing")
    # Not kept: the next run lists the program again.
    file(REMOVE "${quorv_list_file}")
    add_test("${quorv_full}" /bin/sh -c "echo '${quorv_why}'; exit 1")
    cmake_language(EVAL CODE "set_tests_properties([==[${quorv_full}]==] PROPERTIES ${quorv_props})")
    return()
  endif()
endif()
foreach(quorv_file IN LISTS quorv_files)
  set(quorv_names_${quorv_file} "")
endforeach()
include("${quorv_list_file}")
foreach(quorv_file IN LISTS quorv_files)
  if(quorv_names_${quorv_file})
    # The properties are applied here rather than kept in the listing, so a
    # changed declaration (a label, a time-out) holds without a rebuild.
    set_tests_properties(${quorv_names_${quorv_file}} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    cmake_language(EVAL CODE
      "set_tests_properties(\${quorv_names_${quorv_file}} PROPERTIES ${quorv_props_${quorv_file}})")
  endif()
endforeach()
