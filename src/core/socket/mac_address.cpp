/*
 * Reads the primary interface's six address bytes through the platform layer and writes them as
 * lower-case colon-separated hex into `mac`, which keeps the fallback text when the read fails.
 */
#include "core/socket/mac_address.h"

#include <array>
#include <cstdio>

#include "platform/mac_address.h"

bool GetMacAddress(std::string& mac) {
  mac = kFallbackMacAddress;
  std::array<unsigned char, 6> bytes{};
  int error = quorv::platform::primary_mac_address(bytes);
  if (error != 0) {
    std::printf("GetMACAddress returned 0x%08x\n", static_cast<unsigned>(error));
    return true;
  }
  // Six two-digit groups and five colons make 17 characters, plus the terminator.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5]);
  mac = text;
  std::printf("This system's built-in MAC address is %s.\n", text);
  return true;
}
