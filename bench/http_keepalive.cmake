# Runs nginx through the tests' launcher: built only with the tests' support
# library, which carries what that launcher uses (GoogleTest among it).
if(TARGET quorv_test_support)
  quorv_bench(http_keepalive.cpp LIBS quorv_protocol quorv_test_support)
endif()
