quorv_test(ssl_stream_peer_test.cpp LABELS core peer LIBS quorv_core)
