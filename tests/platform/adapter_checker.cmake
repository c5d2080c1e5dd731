quorv_test(adapter_checker_test.cpp LABELS session peer LIBS quorv_platform)
