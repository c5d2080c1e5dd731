# Uses the namespace helpers of the tests: built only with them.
if(TARGET quorv_test_support)
  quorv_bench(udp_stream_throughput.cpp LIBS quorv_remote quorv_test_support)
endif()
