quorv_test(udp_address_test.cpp LABELS remote LIBS quorv_remote)
