quorv_test(local_net_watch_test.cpp LABELS session peer LIBS quorv_session TIMEOUT 180)
