quorv_test(remote_client_logon_test.cpp LABELS service peer LIBS quorv_service TIMEOUT 300)
