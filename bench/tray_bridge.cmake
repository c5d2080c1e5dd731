# The tray bridge against the real quorvad in namespaces of its own; run from
# a Release build as root.
if(QUORV_TESTS)
  quorv_bench(tray_bridge.cpp LIBS quorv_tray quorv_service quorv_test_support)
  add_dependencies(bench_tray_bridge quorvad)
  target_include_directories(bench_tray_bridge PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(bench_tray_bridge PRIVATE QUORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
endif()
