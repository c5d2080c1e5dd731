quorv_fuzz(pubsub_datagram_fuzz.cpp LIBS quorv_protocol
           SOURCES ${PROJECT_SOURCE_DIR}/src/protocol/pubsub/pubsub_message.cpp ${PROJECT_SOURCE_DIR}/src/core/codec/crc16.cpp)
