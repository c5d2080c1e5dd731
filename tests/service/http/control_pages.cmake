quorv_test(control_pages_test.cpp LABELS service peer LIBS quorv_service)
