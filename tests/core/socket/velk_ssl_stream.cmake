quorv_test(velk_ssl_stream_test.cpp LABELS core peer LIBS quorv_core quorv_mbedtls)
