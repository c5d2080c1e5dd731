quorv_test(p2p_wire_test.cpp LABELS remote LIBS quorv_remote)
