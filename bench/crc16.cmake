quorv_bench(crc16.cpp LIBS quorv_core)
