quorv_fuzz(rudp_datagram_fuzz.cpp LIBS quorv_remote LABELS remote)
