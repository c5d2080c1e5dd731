quorv_fuzz(pubsub_datagram_fuzz.cpp LIBS quorv_protocol LABELS protocol)
