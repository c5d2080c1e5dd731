quorv_fuzz(http_parser_fuzz.cpp LIBS quorv_protocol LABELS protocol)
