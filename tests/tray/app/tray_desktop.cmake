quorv_test(tray_desktop_test.cpp LABELS tray peer LIBS quorv_tray TIMEOUT 300)
add_dependencies(tray_tray_desktop_test quorvia)
