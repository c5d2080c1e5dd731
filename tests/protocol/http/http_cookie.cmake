quorv_test(http_cookie_test.cpp LABELS protocol LIBS quorv_protocol)
