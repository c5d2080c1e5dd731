# Runs nginx and the host's listener with the tests' helpers: built only with them.
if(TARGET quorv_test_support)
  quorv_bench(peer_http_vs_nginx.cpp LIBS quorv_service quorv_test_support)
endif()
