quorv_fuzz(binary_message_fuzz.cpp LIBS quorv_core quorv_test_support LABELS core)
