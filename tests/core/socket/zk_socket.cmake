quorv_test(zk_socket_test.cpp LABELS core peer LIBS quorv_core)
