quorv_test(log_rate_limit_test.cpp LABELS core LIBS quorv_core)
