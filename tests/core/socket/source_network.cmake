quorv_test(source_network_test.cpp LABELS core LIBS quorv_core)
