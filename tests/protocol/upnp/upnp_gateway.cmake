quorv_test(upnp_gateway_test.cpp LABELS protocol peer LIBS quorv_protocol SERIAL)
