quorv_test(plugin_stream_test.cpp LABELS remote LIBS quorv_remote)
quorv_test(plugin_stream_peer_test.cpp LABELS remote peer LIBS quorv_remote TIMEOUT 300)
quorv_test(rate_controllor_test.cpp LABELS remote LIBS quorv_remote)
