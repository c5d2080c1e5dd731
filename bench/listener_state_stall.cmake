# Runs the stand-in servers of the tests: built only with them.
if(TARGET quorv_test_support)
  quorv_bench(listener_state_stall.cpp LIBS quorv_service quorv_test_support)
endif()
