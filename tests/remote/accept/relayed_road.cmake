quorv_test(relayed_road_test.cpp LABELS remote peer LIBS quorv_remote)
