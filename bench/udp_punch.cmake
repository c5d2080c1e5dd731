# Uses the NAT lab of the test helpers and the P2P server stand-in: built only with them.
if(TARGET quorv_test_support)
  quorv_bench(udp_punch.cpp LIBS quorv_remote quorv_test_support)
endif()
