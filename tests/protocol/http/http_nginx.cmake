quorv_test(http_nginx_test.cpp LABELS protocol peer LIBS quorv_protocol quorv_mbedtls)
