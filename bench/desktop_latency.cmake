# Needs the tests' X server, agent fixture, plugin manager and controlling peer.
if(QUORV_TESTS)
  quorv_bench(desktop_latency.cpp LIBS quorv_service quorv_test_support)
  target_include_directories(bench_desktop_latency PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
