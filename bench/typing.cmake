# Needs the tests' X server.
if(QUORV_TESTS)
  quorv_bench(typing.cpp LIBS quorv_platform quorv_test_support)
  target_include_directories(bench_typing PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
