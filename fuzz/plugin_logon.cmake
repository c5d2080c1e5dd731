quorv_fuzz(plugin_logon.cpp LIBS quorv_remote LABELS remote)
