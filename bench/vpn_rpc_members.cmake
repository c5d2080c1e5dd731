# Uses the VPN client lab of the tests (stand-in web API, router and pub/sub): built only with them.
if(TARGET quorv_test_support)
  quorv_bench(vpn_rpc_members.cpp LIBS quorv_vpn quorv_protocol quorv_test_support)
  target_include_directories(bench_vpn_rpc_members PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
