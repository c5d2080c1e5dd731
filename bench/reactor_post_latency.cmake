quorv_bench(reactor_post_latency.cpp LIBS quorv_core)
