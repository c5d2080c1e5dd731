quorv_test(tls_settings_test.cpp LABELS session LIBS quorv_session)
