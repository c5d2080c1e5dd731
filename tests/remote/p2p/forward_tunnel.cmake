quorv_test(forward_tunnel_test.cpp LABELS remote peer LIBS quorv_remote)
