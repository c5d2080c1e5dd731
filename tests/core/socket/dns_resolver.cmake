quorv_test(dns_resolver_test.cpp LABELS core peer LIBS quorv_core)
