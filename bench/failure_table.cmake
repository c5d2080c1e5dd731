quorv_bench(failure_table.cpp LIBS quorv_remote)
