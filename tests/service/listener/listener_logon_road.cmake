quorv_test(listener_logon_road_test.cpp LABELS service peer LIBS quorv_service quorv_session)
