quorv_test(async_socket_test.cpp LABELS jingle peer LIBS quorv_jingle)
