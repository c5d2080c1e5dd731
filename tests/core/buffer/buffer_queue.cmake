quorv_test(buffer_queue_test.cpp LABELS core LIBS quorv_core)
