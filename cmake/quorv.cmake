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

# quorv_test_code(<target>)
# In Release the tests' own code (test files, tests/support) compiles at -O1:
# the libraries under test keep the shipped optimisation, and test code, made
# of GoogleTest's macros and templates, takes about a third less to compile.
function(quorv_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

# quorv_test_file_code(<target>)
# The test files themselves (not tests/support, whose helpers run the loops)
# and their precompiled headers: in the sanitizer builds (the Debug type) at
# -O0, which compiles a test file in half the time of -O1 with clang; the
# libraries under test keep their -O1. Elsewhere as quorv_test_code.
function(quorv_test_file_code target)
  quorv_test_code(${target})
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
endfunction()

# quorv_coverage(<target>)
# Where the sanitizer build makes libFuzzer programs (QUORV_LIBFUZZER), the
# target's code gives libFuzzer its coverage feedback.
function(quorv_coverage target)
  if(QUORV_LIBFUZZER)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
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
    quorv_coverage(${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${Q_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${Q_DEPS} Threads::Threads)
  endif()
endfunction()

# quorv_test(<file.cpp> LABELS <subsystem> [peer] [LIBS <targets...>] [TIMEOUT <s>] [SERIAL])
# The test files of a subsystem make one GoogleTest program, <subsystem>_tests:
# one link and one program to start instead of one per file. Files that link a
# main of their own (a LIBS entry named *_test_main) make a program per main,
# <subsystem>_<main>_tests. Each TEST becomes a ctest test carrying its file's
# declaration: the labels, the time-out, SERIAL for tests that need fixed ports
# or paths, and the file's build folder as working directory.
# Test names are prefixed by the subsystem: the first folder below tests/
# (tests/core/reactor/ -> "core."); tests/platform/ holds the tests of the
# Linux backends, named after the subsystem of their first label.
# With QUORV_TEST_SUBSYSTEMS set, programs of other subsystems are not made.
# The files of one program share its symbols: a file keeps its fixtures and
# helpers in an anonymous namespace (.ci/check_test_properties.py checks it).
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
  set(program ${dir}_tests)
  set(main GTest::gtest_main)
  foreach(lib IN LISTS Q_LIBS)
    if(lib MATCHES "^(quorv_)?(.+)_test_main$")
      set(program ${dir}_${CMAKE_MATCH_2}_tests)
      set(main ${lib})
    endif()
  endforeach()
  # The file's objects: the target a declaration file can add to (sources,
  # definitions, dependencies), named <subsystem>_<file>.
  set(target ${dir}_${base})
  add_library(${target} OBJECT ${CMAKE_CURRENT_LIST_DIR}/${file})
  quorv_test_file_code(${target})
  target_link_libraries(${target} PUBLIC ${Q_LIBS} quorv_test_support GTest::gtest GTest::gmock)
  target_compile_definitions(${target} PRIVATE
    QUORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(QUORV_TEST_PCH AND dir STREQUAL "tray")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_precompile_headers(${target} REUSE_FROM quorv_test_pch_pic)
  elseif(QUORV_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM quorv_test_pch)
  endif()
  if(NOT TARGET ${program})
    add_executable(${program})
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/${dir})
    # Only one main: GoogleTest's is not linked beside a program's own.
    target_link_libraries(${program} PRIVATE ${main})
    # Every test is a process of its own: a program at a fixed address starts
    # without the loader relocating it first (much of a sanitizer build's start).
    target_link_options(${program} PRIVATE -no-pie)
    # ctest lists the program's tests before the run (cmake/gtest_listing.cmake).
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR}/tests APPEND PROPERTY TEST_INCLUDE_FILES
      ${PROJECT_BINARY_DIR}/tests/${program}_tests.cmake)
  endif()
  target_link_libraries(${program} PRIVATE ${target})
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  # The process logger reads its configuration file when the program starts:
  # point it at a file that does not exist, so no test reads /etc.
  # Each list property is one bracketed argument, so "core;peer" stays one value.
  set(props "LABELS [==[${Q_LABELS}]==] TIMEOUT ${Q_TIMEOUT}"
            "ENVIRONMENT [==[QUORV_LOGGER_CONFIG=${PROJECT_BINARY_DIR}/no-logger-config.ini]==]"
            "WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]")
  if(Q_SERIAL)
    list(APPEND props "RUN_SERIAL TRUE")
  endif()
  list(JOIN props " " props)
  # The script ctest reads: each file's properties, applied to the tests the
  # program's listing says come from that file. Written again as files join.
  set_property(GLOBAL APPEND PROPERTY QUORV_TEST_${program}_FILES ${base})
  set_property(GLOBAL APPEND PROPERTY QUORV_TEST_${program}_LABELS ${Q_LABELS})
  set_property(GLOBAL APPEND_STRING PROPERTY QUORV_TEST_${program}_PROPS
    "set(quorv_props_${base} [===[${props}]===])\n")
  get_property(files GLOBAL PROPERTY QUORV_TEST_${program}_FILES)
  get_property(labels GLOBAL PROPERTY QUORV_TEST_${program}_LABELS)
  get_property(file_props GLOBAL PROPERTY QUORV_TEST_${program}_PROPS)
  list(REMOVE_DUPLICATES labels)
  # A failed listing is one test carrying every label of the program.
  set(listing_props "LABELS [==[${labels}]==] TIMEOUT 120"
    "ENVIRONMENT [==[QUORV_LOGGER_CONFIG=${PROJECT_BINARY_DIR}/no-logger-config.ini]==]")
  list(JOIN listing_props " " listing_props)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tests/${program}_tests.cmake @ONLY CONTENT
"set(quorv_program [==[${PROJECT_BINARY_DIR}/tests/${dir}/${program}]==])
set(quorv_prefix [==[${dir}.]==])
set(quorv_list_timeout ${QUORV_TEST_LIST_TIMEOUT})
set(quorv_props [===[${listing_props}]===])
set(quorv_files [==[${files}]==])
${file_props}include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_listing.cmake]==])
")
endfunction()
