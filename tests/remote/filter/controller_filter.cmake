quorv_test(controller_filter_test.cpp LABELS remote LIBS quorv_remote)
