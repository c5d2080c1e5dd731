# Runs the stand-in servers of the tests: built only with them.
if(TARGET quorv_test_support)
  quorv_bench(reactor1_stall.cpp LIBS quorv_session quorv_test_support)
endif()
