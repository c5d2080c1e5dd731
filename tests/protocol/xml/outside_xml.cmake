quorv_test(outside_xml_test.cpp LABELS protocol LIBS quorv_protocol quorv_tinyxml)
