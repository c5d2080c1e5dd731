# The outside libraries that only a few of our .cpp files include. No header
# of ours exposes them, so a library that includes one links it PRIVATE and
# every other target that includes one (tests, benchmarks, fuzz targets) names
# it itself: what a target sees follows what its own files include.

# mbed TLS 2.28 ships no pkg-config file.
add_library(quorv_mbedtls INTERFACE)
target_link_libraries(quorv_mbedtls INTERFACE mbedtls mbedx509 mbedcrypto)

# SimpleIni's default converter needs a source file Debian does not ship; the
# INI files of the system are read and written as bytes (UTF-8 passes through).
# Every file including SimpleIni.h must see SI_NO_CONVERSION: link this target.
pkg_check_modules(SIMPLEINI REQUIRED IMPORTED_TARGET GLOBAL simpleini)
add_library(quorv_simpleini INTERFACE)
target_link_libraries(quorv_simpleini INTERFACE PkgConfig::SIMPLEINI)
target_compile_definitions(quorv_simpleini INTERFACE SI_NO_CONVERSION)

# TinyXML 2.6: Debian's tinyxml.h defines TIXML_USE_STL itself, as its library
# was built. Outside XML is read only through protocol/xml/outside_xml.h.
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET GLOBAL tinyxml)
add_library(quorv_tinyxml INTERFACE)
target_link_libraries(quorv_tinyxml INTERFACE PkgConfig::TINYXML)
