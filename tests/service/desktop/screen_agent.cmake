quorv_test(screen_agent_test.cpp LABELS service peer LIBS quorv_service TIMEOUT 240)
