quorv_test(desktop_service_test.cpp LABELS service peer LIBS quorv_service TIMEOUT 300)
add_dependencies(service_desktop_service_test quorvad)
