quorv_bench(tap_read.cpp LIBS quorv_vpn)
# The CPU reader is the tests' (tests/support).
target_include_directories(bench_tap_read PRIVATE ${PROJECT_SOURCE_DIR}/tests)
