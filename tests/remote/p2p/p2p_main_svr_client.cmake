quorv_test(p2p_main_svr_client_test.cpp LABELS remote peer LIBS quorv_remote)
