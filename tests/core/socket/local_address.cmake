quorv_test(local_address_test.cpp LABELS core peer LIBS quorv_core)
