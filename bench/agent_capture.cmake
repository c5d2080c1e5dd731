# Needs the tests' X server, agent fixture and synthetic screens.
if(QUORV_TESTS)
  quorv_bench(agent_capture.cpp LIBS quorv_service quorv_test_support)
  target_include_directories(bench_agent_capture PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(bench_agent_capture PRIVATE QUORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
endif()
