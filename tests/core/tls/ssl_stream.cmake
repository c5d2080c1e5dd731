quorv_test(ssl_stream_test.cpp LABELS core LIBS quorv_core)
