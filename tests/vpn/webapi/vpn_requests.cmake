quorv_test(vpn_requests_test.cpp LABELS vpn peer LIBS quorv_vpn)
