quorv_test(separation_message_loop_test.cpp LABELS core LIBS quorv_core)
