quorv_fuzz(dhcp_arp_fuzz.cpp LIBS quorv_vpn LABELS vpn)
