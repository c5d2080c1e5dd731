quorv_test(mac_query_embed_info_test.cpp LABELS service peer LIBS quorv_service)
