quorv_test(udp_stack_pair_test.cpp LABELS remote LIBS quorv_remote TIMEOUT 300)
quorv_test(udp_stack_peer_test.cpp LABELS remote peer LIBS quorv_remote TIMEOUT 300)
quorv_test(udp_crypto_test.cpp LABELS remote peer LIBS quorv_remote)
quorv_test(udp_stack_lab_test.cpp LABELS remote peer LIBS quorv_remote TIMEOUT 600)
