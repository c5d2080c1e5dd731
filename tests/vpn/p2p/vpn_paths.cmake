quorv_test(vpn_paths_test.cpp LABELS vpn peer LIBS quorv_vpn TIMEOUT 300)
add_dependencies(vpn_vpn_paths_test vpn_member)
