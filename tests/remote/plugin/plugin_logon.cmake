quorv_test(plugin_logon_test.cpp LABELS remote LIBS quorv_remote)
