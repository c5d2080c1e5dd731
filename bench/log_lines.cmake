quorv_bench(log_lines.cpp LIBS quorv_core)
