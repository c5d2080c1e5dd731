quorv_bench(sem_queue_pingpong.cpp LIBS quorv_core)
