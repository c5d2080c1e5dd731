quorv_test(mac_address_test.cpp LABELS core peer LIBS quorv_core)
