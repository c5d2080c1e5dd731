quorv_fuzz(logon_message_fuzz.cpp LIBS quorv_session quorv_test_support LABELS session)
