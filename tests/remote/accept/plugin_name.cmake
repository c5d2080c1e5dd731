quorv_test(plugin_name_test.cpp LABELS remote LIBS quorv_remote)
