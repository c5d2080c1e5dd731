quorv_test(velk_message_client_test.cpp LABELS protocol peer LIBS quorv_protocol)
