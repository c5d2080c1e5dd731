quorv_test(separater_test.cpp LABELS core LIBS quorv_core)
