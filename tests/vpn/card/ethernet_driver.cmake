quorv_test(ethernet_driver_test.cpp LABELS vpn peer LIBS quorv_vpn)
