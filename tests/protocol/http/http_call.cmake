quorv_test(http_call_test.cpp LABELS protocol peer LIBS quorv_protocol)
