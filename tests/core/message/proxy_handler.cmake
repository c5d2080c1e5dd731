quorv_test(proxy_handler_test.cpp LABELS core LIBS quorv_core)
