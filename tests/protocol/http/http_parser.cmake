quorv_test(http_parser_test.cpp LABELS protocol LIBS quorv_protocol)
