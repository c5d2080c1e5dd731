quorv_test(p2p_udp_nat_test.cpp LABELS remote peer LIBS quorv_remote TIMEOUT 300)
