quorv_test(input_simulator_test.cpp LABELS service LIBS quorv_service)
quorv_test(input_simulator_x11_test.cpp LABELS service peer LIBS quorv_service TIMEOUT 180)
