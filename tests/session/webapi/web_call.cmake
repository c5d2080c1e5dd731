quorv_test(web_call_test.cpp LABELS session LIBS quorv_session)
