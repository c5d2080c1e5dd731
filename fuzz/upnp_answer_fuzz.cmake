quorv_fuzz(upnp_answer_fuzz.cpp LIBS quorv_protocol LABELS protocol)
