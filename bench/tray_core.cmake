quorv_bench(tray_core.cpp LIBS quorv_tray)
target_compile_definitions(bench_tray_core PRIVATE QUORV_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers")
