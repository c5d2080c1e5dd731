quorv_test(rpc_client_server_test.cpp LABELS protocol LIBS quorv_protocol)
quorv_test(rpc_server_namespace_test.cpp LABELS protocol peer LIBS quorv_protocol)
