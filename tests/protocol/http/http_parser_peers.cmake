quorv_test(http_parser_peers_test.cpp LABELS protocol peer LIBS quorv_protocol http_parser)
