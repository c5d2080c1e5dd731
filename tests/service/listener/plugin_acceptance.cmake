quorv_test(plugin_acceptance_test.cpp LABELS service peer LIBS quorv_service quorv_session)
