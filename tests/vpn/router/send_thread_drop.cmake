quorv_test(send_thread_drop_test.cpp LABELS vpn peer LIBS quorv_vpn)
