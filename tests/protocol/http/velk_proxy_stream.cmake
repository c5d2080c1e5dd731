quorv_test(velk_proxy_stream_test.cpp LABELS protocol peer LIBS quorv_protocol)
