quorv_test(proxy_info_test.cpp LABELS core LIBS quorv_core)
