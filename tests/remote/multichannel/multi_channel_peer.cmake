quorv_test(multi_channel_peer_test.cpp LABELS remote peer LIBS quorv_remote TIMEOUT 300)
