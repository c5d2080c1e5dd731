quorv_test(remote_endpoint_test.cpp LABELS remote peer LIBS quorv_remote)
