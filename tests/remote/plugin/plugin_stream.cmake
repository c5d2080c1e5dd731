quorv_test(plugin_stream_test.cpp LABELS remote LIBS quorv_remote)
