quorv_test(tap_device_test.cpp LABELS vpn peer LIBS quorv_platform)
