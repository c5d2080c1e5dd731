quorv_fuzz(dhcp_arp_fuzz.cpp LIBS quorv_vpn
           SOURCES ${PROJECT_SOURCE_DIR}/src/vpn/answer/dhcp_filter.cpp ${PROJECT_SOURCE_DIR}/src/vpn/answer/arp_filter.cpp
                   ${PROJECT_SOURCE_DIR}/src/vpn/answer/dhcp_options.cpp ${PROJECT_SOURCE_DIR}/src/vpn/answer/frame_filter.cpp
                   ${PROJECT_SOURCE_DIR}/src/vpn/base/mac_addr.cpp ${PROJECT_SOURCE_DIR}/src/core/buffer/mem_alloctor.cpp
                   ${PROJECT_SOURCE_DIR}/src/core/buffer/mem_buffer.cpp)
