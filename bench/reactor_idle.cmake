quorv_bench(reactor_idle.cpp LIBS quorv_core)
