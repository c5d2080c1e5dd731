quorv_bench(tcp_stream_throughput.cpp LIBS quorv_core)
