quorv_test(velk_stream_test.cpp LABELS core peer LIBS quorv_core)
