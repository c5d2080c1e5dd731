quorv_test(udp_stack_pair_test.cpp LABELS remote LIBS quorv_remote quorv_mbedtls TIMEOUT 300)
# Alone: the largest messages race a resend clock that keeps pace with real time,
# which a machine loaded by the rest of the suite can lose.
quorv_test(udp_stack_peer_test.cpp LABELS remote peer LIBS quorv_remote quorv_mbedtls TIMEOUT 300 SERIAL)
quorv_test(udp_crypto_test.cpp LABELS remote peer LIBS quorv_remote)
quorv_test(udp_stack_lab_test.cpp LABELS remote peer LIBS quorv_remote quorv_mbedtls TIMEOUT 600)
