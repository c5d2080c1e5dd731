quorv_fuzz(outside_xml_fuzz.cpp LIBS quorv_protocol quorv_tinyxml
           SOURCES ${PROJECT_SOURCE_DIR}/src/protocol/xml/outside_xml.cpp -ltinyxml)
