quorv_test(startup_config_test.cpp LABELS service LIBS quorv_service)
