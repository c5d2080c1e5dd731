quorv_bench(p2p_tunnel_throughput.cpp LIBS quorv_remote)
