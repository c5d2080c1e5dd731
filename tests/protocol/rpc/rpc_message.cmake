quorv_test(rpc_message_test.cpp LABELS protocol LIBS quorv_protocol)
quorv_test(rpc_message_handler_test.cpp LABELS protocol LIBS quorv_protocol)
