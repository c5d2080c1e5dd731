quorv_test(base_vpn_client_test.cpp LABELS vpn peer LIBS quorv_vpn)
