quorv_test(connect_manager_test.cpp LABELS session peer LIBS quorv_session TIMEOUT 300)
