quorv_bench(x264_encode.cpp LIBS quorv_service)
# Calls libx264 directly as the peer of the measurement; shares the tests'
# synthetic screens.
pkg_check_modules(BENCH_X264 REQUIRED IMPORTED_TARGET x264)
target_link_libraries(bench_x264_encode PRIVATE PkgConfig::BENCH_X264)
target_include_directories(bench_x264_encode PRIVATE ${PROJECT_SOURCE_DIR}/tests)
