quorv_fuzz(http_parser_fuzz.cpp LIBS quorv_protocol
           SOURCES ${PROJECT_SOURCE_DIR}/src/protocol/http/http_parser.cpp ${PROJECT_SOURCE_DIR}/src/protocol/http/http_handler.cpp)
