quorv_test(socket_path_test.cpp LABELS core peer LIBS quorv_core)
