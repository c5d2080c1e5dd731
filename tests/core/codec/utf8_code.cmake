quorv_test(utf8_code_test.cpp LABELS core peer LIBS quorv_core)
