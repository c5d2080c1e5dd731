quorv_test(sem_queue_test.cpp LABELS core LIBS quorv_core)
