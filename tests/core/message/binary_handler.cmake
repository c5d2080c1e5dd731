quorv_test(binary_handler_test.cpp LABELS core LIBS quorv_core)
