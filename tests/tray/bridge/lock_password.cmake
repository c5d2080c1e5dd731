quorv_test(lock_password_test.cpp LABELS tray LIBS quorv_tray)
