quorv_test(rpc_client_test.cpp LABELS protocol peer LIBS quorv_protocol TIMEOUT 300)
