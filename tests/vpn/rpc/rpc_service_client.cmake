quorv_test(rpc_service_client_test.cpp LABELS vpn peer LIBS quorv_vpn quorv_protocol)
