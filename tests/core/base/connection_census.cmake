quorv_test(connection_census_test.cpp LABELS core LIBS quorv_core)
