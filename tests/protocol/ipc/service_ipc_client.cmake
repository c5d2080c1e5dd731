quorv_test(service_ipc_client_test.cpp LABELS protocol peer LIBS quorv_protocol)
