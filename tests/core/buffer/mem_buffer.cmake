quorv_test(mem_buffer_test.cpp LABELS core LIBS quorv_core)
