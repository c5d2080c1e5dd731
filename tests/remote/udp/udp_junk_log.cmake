quorv_test(udp_junk_log_test.cpp LABELS remote LIBS quorv_remote)
