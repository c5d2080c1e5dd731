quorv_test(multi_channel_stream_test.cpp LABELS remote LIBS quorv_remote)
