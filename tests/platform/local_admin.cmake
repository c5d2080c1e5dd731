quorv_test(local_admin_test.cpp LABELS core peer LIBS quorv_platform)
