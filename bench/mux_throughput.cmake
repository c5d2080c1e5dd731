quorv_bench(mux_throughput.cpp LIBS quorv_core)
