quorv_test(vpn_rpc_logon_test.cpp LABELS service peer LIBS quorv_service)
