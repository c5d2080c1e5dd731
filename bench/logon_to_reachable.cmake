# Needs the tests' stand-in servers, connection-manager owner and plugin manager.
if(QUORV_TESTS)
  quorv_bench(logon_to_reachable.cpp LIBS quorv_remote quorv_test_support)
  target_include_directories(bench_logon_to_reachable PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
