quorv_test(plugin_stream_impl_raw_test.cpp LABELS remote LIBS quorv_remote)
