# README's on-line block against the stand-ins, with the real quorvad and
# quorvia on an X server of the test's own, read back from a screenshot.
quorv_test(online_demo_test.cpp LABELS tray peer LIBS quorv_tray TIMEOUT 300)
add_dependencies(tray_online_demo_test quorvia quorvad)
