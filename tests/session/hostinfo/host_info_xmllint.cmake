quorv_test(host_info_xmllint_test.cpp LABELS session peer LIBS quorv_session)
