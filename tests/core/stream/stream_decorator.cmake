quorv_test(stream_decorator_test.cpp LABELS core LIBS quorv_core)
