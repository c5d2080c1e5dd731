# Needs the tests' X server and child-process helpers; run from a Release build.
if(QUORV_TESTS)
  quorv_bench(tray_startup.cpp LIBS quorv_test_support)
  add_dependencies(bench_tray_startup quorvia)
  target_compile_definitions(bench_tray_startup PRIVATE QUORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
endif()
