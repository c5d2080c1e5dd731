quorv_test(base_thread_test.cpp LABELS core LIBS quorv_core)
