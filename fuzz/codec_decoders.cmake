quorv_fuzz(codec_decoders.cpp LIBS quorv_core LABELS core)
