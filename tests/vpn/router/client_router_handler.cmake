quorv_test(client_router_handler_test.cpp LABELS vpn peer LIBS quorv_vpn)
