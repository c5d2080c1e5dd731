quorv_test(url_tools_test.cpp LABELS protocol LIBS quorv_protocol)
