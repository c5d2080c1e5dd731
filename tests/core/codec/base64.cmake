quorv_test(base64_test.cpp LABELS core peer LIBS quorv_core)
