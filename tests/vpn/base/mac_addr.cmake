quorv_test(mac_addr_test.cpp LABELS vpn LIBS quorv_vpn)
