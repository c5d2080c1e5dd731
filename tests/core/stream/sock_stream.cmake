quorv_test(sock_stream_test.cpp LABELS core peer LIBS quorv_core)
