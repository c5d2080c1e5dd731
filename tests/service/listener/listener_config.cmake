quorv_test(listener_config_test.cpp LABELS service LIBS quorv_service)
