quorv_test(udp_lib_stream_test.cpp LABELS remote LIBS quorv_remote)
quorv_test(udp_lib_wrapper_peer_test.cpp LABELS remote peer LIBS quorv_remote quorv_mbedtls TIMEOUT 300)
quorv_test(udp_lib_wrapper_nat_test.cpp LABELS remote peer LIBS quorv_remote quorv_mbedtls TIMEOUT 600)
quorv_test(udp_lib_wrapper_stress_test.cpp LABELS remote peer LIBS quorv_remote quorv_mbedtls TIMEOUT 600)
