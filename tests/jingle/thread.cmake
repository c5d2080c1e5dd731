quorv_test(thread_test.cpp LABELS jingle LIBS quorv_jingle)
