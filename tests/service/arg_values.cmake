quorv_test(arg_values_test.cpp LABELS service LIBS quorv_service)
