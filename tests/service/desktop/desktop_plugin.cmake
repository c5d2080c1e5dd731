quorv_test(desktop_msg_parser_test.cpp LABELS service LIBS quorv_service)
quorv_test(desktop_plugin_test.cpp LABELS service peer LIBS quorv_service TIMEOUT 240)
quorv_test(desktop_plugin_road_test.cpp LABELS service peer LIBS quorv_service TIMEOUT 300)
