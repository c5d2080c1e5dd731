quorv_bench(file_transfer.cpp LIBS quorv_service)
