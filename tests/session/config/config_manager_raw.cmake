quorv_test(config_manager_raw_test.cpp LABELS session LIBS quorv_session)
