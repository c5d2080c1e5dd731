quorv_test(sigslot_test.cpp LABELS jingle LIBS quorv_jingle)
