quorv_test(endpoint_roads_test.cpp LABELS remote peer LIBS quorv_remote TIMEOUT 300)
