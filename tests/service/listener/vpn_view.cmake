quorv_test(vpn_view_test.cpp LABELS service LIBS quorv_service)
