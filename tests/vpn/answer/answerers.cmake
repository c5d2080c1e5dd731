quorv_test(answerers_test.cpp LABELS vpn peer LIBS quorv_vpn)
