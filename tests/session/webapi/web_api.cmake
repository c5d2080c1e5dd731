quorv_test(web_api_test.cpp LABELS session peer LIBS quorv_session)
