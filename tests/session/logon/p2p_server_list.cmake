quorv_test(p2p_server_list_test.cpp LABELS session LIBS quorv_session)
