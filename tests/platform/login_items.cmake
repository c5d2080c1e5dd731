quorv_test(login_items_test.cpp LABELS tray peer LIBS quorv_platform)
