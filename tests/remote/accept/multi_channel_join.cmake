quorv_test(multi_channel_join_test.cpp LABELS remote peer LIBS quorv_remote)
