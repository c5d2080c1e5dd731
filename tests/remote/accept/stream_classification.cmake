quorv_test(stream_classification_test.cpp LABELS remote peer LIBS quorv_remote)
