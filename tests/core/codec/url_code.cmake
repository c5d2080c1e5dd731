quorv_test(url_code_test.cpp LABELS core peer LIBS quorv_core)
