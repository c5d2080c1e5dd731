quorv_test(idle_wakeups_test.cpp LABELS service peer LIBS quorv_service TIMEOUT 300)
add_dependencies(service_idle_wakeups_test quorvad)
