quorv_test(answer_peers_test.cpp LABELS vpn peer LIBS quorv_vpn TIMEOUT 240)
