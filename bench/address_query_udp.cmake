# Needs the tests' P2P server stand-in, TCP client and classifying listener.
if(QUORV_TESTS)
  quorv_bench(address_query_udp.cpp LIBS quorv_remote quorv_test_support)
  target_include_directories(bench_address_query_udp PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
