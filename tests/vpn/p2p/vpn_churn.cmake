quorv_test(vpn_churn_test.cpp LABELS vpn peer LIBS quorv_vpn TIMEOUT 600)
add_dependencies(vpn_vpn_churn_test vpn_member)
