quorv_test(config_interop_test.cpp LABELS session peer LIBS quorv_session)
