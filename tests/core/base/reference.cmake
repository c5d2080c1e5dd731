quorv_test(reference_test.cpp LABELS core LIBS quorv_core)
