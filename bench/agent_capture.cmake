# Needs the tests' X server, agent fixture, synthetic screens and the account
# sessions of the real agent's tests, and quorvad itself; the account's case
# runs as root.
if(QUORV_TESTS)
  quorv_bench(agent_capture.cpp LIBS quorv_service quorv_test_support)
  add_dependencies(bench_agent_capture quorvad)
  target_include_directories(bench_agent_capture PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(bench_agent_capture PRIVATE QUORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
endif()
