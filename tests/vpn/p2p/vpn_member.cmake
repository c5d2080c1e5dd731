# One VPN member as a program of its own, for the namespace tests.
add_executable(vpn_member ${CMAKE_CURRENT_LIST_DIR}/vpn_member_main.cpp)
target_include_directories(vpn_member PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(vpn_member PRIVATE quorv_vpn quorv_test_support)
set_target_properties(vpn_member PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/vpn)
