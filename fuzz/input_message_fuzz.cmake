quorv_fuzz(input_message_fuzz.cpp LIBS quorv_service LABELS service)
