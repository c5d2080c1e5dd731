quorv_bench(http_keepalive.cpp LIBS quorv_protocol)
# The nginx launcher of the tests (it needs no test framework).
target_sources(bench_http_keepalive PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/support/nginx_server.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/child_process.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/ports.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/programs.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/temp_dir.cpp)
target_include_directories(bench_http_keepalive PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_http_keepalive PRIVATE QUORV_PYTHON="python3" QUORV_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers")
