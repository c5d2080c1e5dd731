quorv_test(screen_agent_reply_limits_test.cpp LABELS service LIBS quorv_service TIMEOUT 180)
