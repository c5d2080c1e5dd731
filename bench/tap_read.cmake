quorv_bench(tap_read.cpp LIBS quorv_vpn)
