quorv_fuzz(rpc_envelope_fuzz.cpp LIBS quorv_protocol LABELS protocol)
