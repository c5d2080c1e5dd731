quorv_test(proxy_connector_test.cpp LABELS core LIBS quorv_core)
