# Helpers shared by every subsystem's CMakeLists.txt.

# quorv_library(<name> [DEPS <targets...>])
# One static library per subsystem: every .cpp in the calling folder and its
# sub-folders (one per concern), except files ending in _main.cpp (program
# entries). Which sub-folder may include which is checked by the layering test.
function(quorv_library name)
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${Q_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${Q_DEPS} Threads::Threads)
  endif()
endfunction()

# quorv_test(<file.cpp> LABELS <subsystem> [peer] [LIBS <targets...>] [SERIAL])
# One GoogleTest program per file; each TEST becomes a ctest test carrying the
# labels. SERIAL marks tests that need fixed ports or paths.
# Test names and targets are prefixed by the subsystem: the first folder below
# tests/ (tests/core/reactor/ -> "core."); tests/platform/ holds the tests of
# the Linux backends, named after the subsystem of their first label.
function(quorv_test file)
  cmake_parse_arguments(Q "SERIAL" "TIMEOUT" "LABELS;LIBS" ${ARGN})
  get_filename_component(base ${file} NAME_WE)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_LIST_DIR})
  string(REGEX REPLACE "/.*" "" dir "${rel}")
  if(dir STREQUAL "platform")
    list(GET Q_LABELS 0 dir)
  endif()
  set(target ${dir}_${base})
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${file})
  target_link_libraries(${target} PRIVATE ${Q_LIBS} quorv_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${target} PRIVATE
    QUORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  # The tests' properties are set by a script ctest reads after the discovered
  # tests, with each list property as one bracketed argument: gtest_discover_tests
  # flattens its PROPERTIES into one list, which would split "core;peer" into
  # a label and a property name and shift every pair after it.
  # The process logger reads its configuration file when the program starts:
  # point it at a file that does not exist, so no test reads /etc.
  set(props "LABELS [==[${Q_LABELS}]==] TIMEOUT ${Q_TIMEOUT}"
            "ENVIRONMENT [==[QUORV_LOGGER_CONFIG=${PROJECT_BINARY_DIR}/no-logger-config.ini]==]")
  if(Q_SERIAL)
    list(APPEND props "RUN_SERIAL TRUE")
  endif()
  list(JOIN props " " props)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${dir}." TEST_LIST ${target}_TESTS)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(CONFIGURE OUTPUT ${script} @ONLY CONTENT "if(${target}_TESTS)
  set_tests_properties(\${${target}_TESTS} PROPERTIES ${props})
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
