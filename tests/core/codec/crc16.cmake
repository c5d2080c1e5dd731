quorv_test(crc16_test.cpp LABELS core peer LIBS quorv_core)
