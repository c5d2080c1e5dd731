quorv_test(path_codec_test.cpp LABELS service LIBS quorv_service)
quorv_test(file_plugin_peer_test.cpp LABELS service peer LIBS quorv_service TIMEOUT 300)
quorv_test(file_plugin_mount_test.cpp LABELS service peer LIBS quorv_service TIMEOUT 300)
quorv_test(file_msg_parser_test.cpp LABELS service LIBS quorv_service)
