quorv_bench(plugin_raw_stream.cpp LIBS quorv_remote)
