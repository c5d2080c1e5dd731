quorv_test(controller_sessions_test.cpp LABELS remote LIBS quorv_remote)
