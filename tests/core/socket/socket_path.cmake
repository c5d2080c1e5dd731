quorv_test(socket_path_test.cpp LABELS core LIBS quorv_core)
