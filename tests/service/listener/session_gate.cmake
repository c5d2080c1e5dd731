quorv_test(session_gate_test.cpp LABELS service peer LIBS quorv_service)
