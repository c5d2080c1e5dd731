// The MAC address of the machine's primary Ethernet interface, the host's identity in
// the device-code request. Blocks briefly on interface queries; any thread may call it.
#pragma once

#include <string>

// Address text used when no primary interface can be read.
constexpr const char* kFallbackMacAddress = "00:01:02:03:04:05";

// Always true: `mac` becomes six lower-case hexadecimal bytes joined by ':', those of
// the primary interface, or kFallbackMacAddress. The outcome is printed to stdout.
bool GetMacAddress(std::string& mac);
