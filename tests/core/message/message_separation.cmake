quorv_test(message_separation_test.cpp LABELS core LIBS quorv_core)
