quorv_test(admission_shares_test.cpp LABELS service LIBS quorv_service)
