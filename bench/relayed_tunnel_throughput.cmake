quorv_bench(relayed_tunnel_throughput.cpp LIBS quorv_remote quorv_mbedtls)
# The wire builders of the tests (header only).
target_include_directories(bench_relayed_tunnel_throughput PRIVATE ${PROJECT_SOURCE_DIR}/tests)
