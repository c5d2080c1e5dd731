quorv_test(address_query_test.cpp LABELS remote peer LIBS quorv_remote)
