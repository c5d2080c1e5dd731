quorv_bench(http_parse.cpp LIBS quorv_protocol http_parser)
