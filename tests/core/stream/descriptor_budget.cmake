quorv_test(descriptor_budget_test.cpp LABELS core LIBS quorv_core)
