quorv_fuzz(ipc_packet_fuzz.cpp LIBS quorv_protocol LABELS protocol)
