quorv_test(msg_package_test.cpp LABELS core LIBS quorv_core)
