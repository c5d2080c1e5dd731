quorv_test(setup_page_test.cpp LABELS service peer LIBS quorv_service)
