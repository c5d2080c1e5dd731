quorv_test(proxy_connector_peer_test.cpp LABELS core peer LIBS quorv_core)
