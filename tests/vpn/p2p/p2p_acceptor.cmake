quorv_test(p2p_acceptor_test.cpp LABELS vpn peer LIBS quorv_vpn)
