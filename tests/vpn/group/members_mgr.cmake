quorv_test(members_mgr_test.cpp LABELS vpn LIBS quorv_vpn quorv_tinyxml)
