quorv_bench(tls_stream_throughput.cpp LIBS quorv_core)
