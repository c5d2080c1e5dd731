quorv_test(keep_alive_test.cpp LABELS core LIBS quorv_core)
