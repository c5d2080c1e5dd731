quorv_fuzz(plugin_logon.cpp LIBS quorv_remote
           SOURCES ${PROJECT_SOURCE_DIR}/src/remote/plugin/plugin_logon.cpp ${PROJECT_SOURCE_DIR}/src/session/logon/p2p_server_list.cpp
                   ${PROJECT_SOURCE_DIR}/src/core/codec/separater.cpp ${PROJECT_SOURCE_DIR}/src/core/codec/url_code.cpp)
