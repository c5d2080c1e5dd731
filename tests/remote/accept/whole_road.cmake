quorv_test(whole_road_test.cpp LABELS remote peer LIBS quorv_remote TIMEOUT 300)
