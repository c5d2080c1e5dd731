quorv_fuzz(outside_xml_fuzz.cpp LIBS quorv_protocol quorv_tinyxml LABELS protocol)
