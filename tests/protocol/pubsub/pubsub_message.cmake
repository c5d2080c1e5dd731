quorv_test(pubsub_message_test.cpp LABELS protocol LIBS quorv_protocol)
