quorv_fuzz(multiplex_frame_fuzz.cpp LIBS quorv_core quorv_test_support LABELS core)
