quorv_bench(ipc_roundtrip.cpp LIBS quorv_protocol)
