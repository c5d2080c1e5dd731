quorv_test(random_bytes_test.cpp LABELS core LIBS quorv_core)
