# Uses the VPN namespace lab of the tests and its member program: built only with them.
if(TARGET quorv_test_support AND TARGET vpn_member)
  quorv_bench(vpn_paths.cpp LIBS quorv_vpn quorv_test_support)
  target_include_directories(bench_vpn_paths PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(bench_vpn_paths PRIVATE QUORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(bench_vpn_paths vpn_member)
endif()
