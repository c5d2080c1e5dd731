quorv_test(reactor_test.cpp LABELS core LIBS quorv_core quorv_jingle)
