quorv_test(safe_convert_test.cpp LABELS core LIBS quorv_core)
