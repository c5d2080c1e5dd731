quorv_test(multiplex_test.cpp LABELS core LIBS quorv_core)
