# Offscreen: the screens are compiled in from the program's own resources.
quorv_test(tray_menu_test.cpp LABELS tray LIBS quorv_tray quorv_qt_test_main)
target_sources(tray_tray_menu_test PRIVATE ${PROJECT_SOURCE_DIR}/src/tray/qml/qml.qrc)
set_target_properties(tray_tray_menu_test PROPERTIES AUTOMOC ON AUTORCC ON)
