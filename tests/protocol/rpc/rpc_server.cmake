quorv_test(rpc_server_test.cpp LABELS protocol peer LIBS quorv_protocol TIMEOUT 300)
