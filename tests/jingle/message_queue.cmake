quorv_test(message_queue_test.cpp LABELS jingle LIBS quorv_jingle)
