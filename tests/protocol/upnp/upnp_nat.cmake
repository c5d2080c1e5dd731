quorv_test(upnp_nat_test.cpp LABELS protocol peer LIBS quorv_protocol)
