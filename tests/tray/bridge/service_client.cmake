quorv_test(service_client_test.cpp LABELS tray peer LIBS quorv_tray quorv_qt_test_main)
