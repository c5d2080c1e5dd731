quorv_test(whole_client_test.cpp LABELS vpn peer LIBS quorv_vpn quorv_protocol TIMEOUT 300)
