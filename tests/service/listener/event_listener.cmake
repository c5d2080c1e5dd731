quorv_test(event_listener_test.cpp LABELS service LIBS quorv_service)
