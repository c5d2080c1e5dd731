quorv_fuzz(rudp_datagram_fuzz.cpp LIBS quorv_remote
           SOURCES ${PROJECT_SOURCE_DIR}/src/remote/rudp/udp_datagram.cpp ${PROJECT_SOURCE_DIR}/src/core/codec/crc16.cpp)
