quorv_test(mux_peer_test.cpp LABELS core peer LIBS quorv_core)
