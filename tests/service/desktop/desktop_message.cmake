quorv_test(desktop_message_test.cpp LABELS service LIBS quorv_service)
