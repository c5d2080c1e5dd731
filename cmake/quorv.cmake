# Helpers shared by every subsystem's CMakeLists.txt.

# quorv_unity(<target>)
# With QUORV_UNITY, a library's .cpp files compile in batches, each one
# translation unit that includes up to QUORV_UNITY_BATCH_SIZE of them in path
# order (so mostly files of one folder): the headers they share are parsed
# once a batch instead of once a file. 12 measured best: in Release a third
# of the CPU of one file at a time and as little as 16, while one batch still
# compiles in under 20 s (what an edit costs) and the libraries together give
# enough batches for parallel cores. Files of one library thus share a
# translation unit: no two may define the same file-local name.
set(QUORV_UNITY_BATCH_SIZE 12 CACHE STRING "Most .cpp files in one unity batch")
function(quorv_unity target)
  if(QUORV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORV_UNITY_BATCH_SIZE})
  endif()
endfunction()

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
    quorv_unity(${name})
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
# With QUORV_TEST_SUBSYSTEMS set, programs of other subsystems are not made.
function(quorv_test file)
  cmake_parse_arguments(Q "SERIAL" "TIMEOUT" "LABELS;LIBS" ${ARGN})
  get_filename_component(base ${file} NAME_WE)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_LIST_DIR})
  string(REGEX REPLACE "/.*" "" dir "${rel}")
  if(dir STREQUAL "platform")
    list(GET Q_LABELS 0 dir)
  endif()
  if(QUORV_TEST_SUBSYSTEMS AND NOT dir IN_LIST QUORV_TEST_SUBSYSTEMS)
    return()
  endif()
  set(target ${dir}_${base})
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${file})
  target_link_libraries(${target} PRIVATE ${Q_LIBS} quorv_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${target} PRIVATE
    QUORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  # The process logger reads its configuration file when the program starts:
  # point it at a file that does not exist, so no test reads /etc.
  # Each list property is one bracketed argument, so "core;peer" stays one value.
  set(props "LABELS [==[${Q_LABELS}]==] TIMEOUT ${Q_TIMEOUT}"
            "ENVIRONMENT [==[QUORV_LOGGER_CONFIG=${PROJECT_BINARY_DIR}/no-logger-config.ini]==]")
  if(Q_SERIAL)
    list(APPEND props "RUN_SERIAL TRUE")
  endif()
  list(JOIN props " " props)
  # ctest lists the program's tests before the run (cmake/gtest_listing.cmake).
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake)
  file(CONFIGURE OUTPUT ${script} @ONLY CONTENT "set(quorv_program [==[${CMAKE_CURRENT_BINARY_DIR}/${target}]==])
set(quorv_prefix [==[${dir}.]==])
set(quorv_list_timeout ${QUORV_TEST_LIST_TIMEOUT})
set(quorv_props [===[${props}]===])
include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_listing.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
