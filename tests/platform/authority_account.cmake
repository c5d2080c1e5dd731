quorv_test(authority_account_test.cpp LABELS service LIBS quorv_platform)
