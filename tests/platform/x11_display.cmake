quorv_test(x11_display_test.cpp LABELS service peer LIBS quorv_platform TIMEOUT 120)
