quorv_test(file_log_test.cpp LABELS core LIBS quorv_core)
