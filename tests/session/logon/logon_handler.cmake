quorv_test(logon_handler_test.cpp LABELS session LIBS quorv_session)
