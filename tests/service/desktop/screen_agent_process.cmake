quorv_test(screen_agent_process_test.cpp LABELS service peer LIBS quorv_service TIMEOUT 300)
add_dependencies(service_screen_agent_process_test quorvad)
# glibc checks its heap on every call only with its debugging allocator
# preloaded; a sanitizer build brings an allocator of its own instead.
if(NOT QUORV_SANITIZE AND NOT QUORV_TSAN)
  target_compile_definitions(service_screen_agent_process_test PRIVATE QUORV_GLIBC_HEAP_CHECK=1)
endif()
