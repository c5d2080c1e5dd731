quorv_test(md5_test.cpp LABELS core peer LIBS quorv_core)
