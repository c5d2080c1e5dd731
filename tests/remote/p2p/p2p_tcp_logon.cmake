quorv_test(p2p_tcp_logon_test.cpp LABELS remote peer LIBS quorv_remote)
