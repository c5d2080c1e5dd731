quorv_test(remote_service_test.cpp LABELS service peer LIBS quorv_service)
