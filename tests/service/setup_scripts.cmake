quorv_test(setup_scripts_test.cpp LABELS service peer)
