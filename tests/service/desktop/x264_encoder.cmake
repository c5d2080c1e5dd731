quorv_test(rgb_to_i420_test.cpp LABELS service LIBS quorv_service)
quorv_test(x264_encoder_test.cpp LABELS service LIBS quorv_service)
quorv_test(x264_encoder_peer_test.cpp LABELS service peer LIBS quorv_service TIMEOUT 300)
