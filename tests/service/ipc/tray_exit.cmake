# A process that ends by returning from main while tray connections arrive.
add_executable(tray_exit_child ${CMAKE_CURRENT_LIST_DIR}/tray_exit_child_main.cpp)
target_link_libraries(tray_exit_child PRIVATE quorv_service)
set_target_properties(tray_exit_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/service)
quorv_test(tray_exit_test.cpp LABELS service LIBS quorv_service TIMEOUT 300)
add_dependencies(service_tray_exit_test tray_exit_child)
