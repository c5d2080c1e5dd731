quorv_bench(relay_throughput.cpp LIBS quorv_core)
