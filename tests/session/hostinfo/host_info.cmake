quorv_test(host_info_test.cpp LABELS session LIBS quorv_session)
