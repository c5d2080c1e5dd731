quorv_test(packet_parser_test.cpp LABELS protocol LIBS quorv_protocol)
