quorv_test(relay_peer_test.cpp LABELS core peer LIBS quorv_core)
