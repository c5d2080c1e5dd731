quorv_test(ipc_server_test.cpp LABELS protocol peer LIBS quorv_protocol)
