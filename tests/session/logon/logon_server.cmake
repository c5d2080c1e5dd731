quorv_test(logon_server_test.cpp LABELS session peer LIBS quorv_session)
