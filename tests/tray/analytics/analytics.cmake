quorv_test(analytics_test.cpp LABELS tray peer LIBS quorv_tray quorv_qt_test_main)
