# The real quorvad in namespaces of its own, beside the tests' stand-ins and
# nginx; run from a Release build as root.
if(QUORV_TESTS)
  quorv_bench(quorvad_service.cpp LIBS quorv_service quorv_test_support)
  add_dependencies(bench_quorvad_service quorvad)
  target_include_directories(bench_quorvad_service PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(bench_quorvad_service PRIVATE QUORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
endif()
