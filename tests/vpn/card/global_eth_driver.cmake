quorv_test(global_eth_driver_test.cpp LABELS vpn LIBS quorv_vpn)
