quorv_test(base_stream_test.cpp LABELS core LIBS quorv_core)
