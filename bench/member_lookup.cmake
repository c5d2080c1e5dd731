quorv_bench(member_lookup.cpp LIBS quorv_vpn quorv_tinyxml)
