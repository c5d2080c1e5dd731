quorv_test(registration_channel_test.cpp LABELS remote peer LIBS quorv_remote)
