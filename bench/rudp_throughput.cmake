# Uses the namespace helpers of the tests and ENet as a peer: built only with them.
pkg_check_modules(BENCH_ENET QUIET IMPORTED_TARGET libenet)
if(TARGET quorv_test_support AND BENCH_ENET_FOUND)
  quorv_bench(rudp_throughput.cpp LIBS quorv_remote quorv_mbedtls quorv_test_support PkgConfig::BENCH_ENET)
endif()
