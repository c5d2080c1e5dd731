quorv_test(quorvad_service_test.cpp LABELS service peer LIBS quorv_service TIMEOUT 300)
add_dependencies(service_quorvad_service_test quorvad)
# Preloaded into quorvad by the stop-amid-writes test: holds one save open
# (see the file). Without sanitizers, so that it loads before their runtime.
add_library(quorv_save_hold SHARED ${CMAKE_CURRENT_LIST_DIR}/save_hold_preload.cpp)
target_compile_options(quorv_save_hold PRIVATE -fno-sanitize=all)
target_link_options(quorv_save_hold PRIVATE -fno-sanitize=all)
target_link_libraries(quorv_save_hold PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(service_quorvad_service_test quorv_save_hold)
target_compile_definitions(service_quorvad_service_test PRIVATE
  QUORV_SAVE_HOLD_LIBRARY="$<TARGET_FILE:quorv_save_hold>")
