/*
 * Reads and writes raw DHCP fields. walk scans one option area, and get_option chains it over the
 * options, file and sname areas as option 52 asks. The writers find the end mark and append before
 * it. Checksum pieces are summed in turn, then folded once.
 */
#include "vpn/answer/dhcp_options.h"

#include <cstring>

#include "vpn/base/wire_constants.h"

using namespace vpn_wire;

namespace {

// Walks one option area; the data of `code`, or null. `overload` (when given)
// gets the value of an option 52 met on the way. `*stop` is set when the code
// was found but its data does not fit: the search ends there.
const uint8_t* walk(const uint8_t* area, size_t length, uint8_t code, uint8_t* data_length, int* overload, bool* stop) {
  size_t i = 0;
  while (i < length) {
    uint8_t c = area[i];
    if (c == kOptPad) {
      ++i;
      continue;
    }
    // An end mark, or a code byte with no room after it for a length byte, ends the walk.
    if (c == kOptEnd || i + 1 >= length) break;
    size_t len = area[i + 1];
    bool fits = i + 2 + len <= length;
    if (c == code) {
      if (!fits) {
        *stop = true;
        return nullptr;
      }
      *data_length = static_cast<uint8_t>(len);
      return area + i + 2;
    }
    // Option 52 is recorded only from a complete option that has data, and only while walking the
    // main area, since the caller passes null otherwise.
    if (c == kOptOverload && overload && fits && len >= 1) *overload = area[i + 2];
    // An option that does not fit pushes i past length, which ends the loop.
    i += len + 2;
  }
  return nullptr;
}

size_t simple_option_length(uint8_t code) {
  switch (code) {
    case kOptSubnetMask:
    case kOptDns:
    case kOptRequestedIp:
    case kOptLeaseTime:
    case kOptServerId:
      return 4;
    case kOptMessageType:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

bool DHCPMessageOurs(const uint8_t* frame, size_t length) {
  static const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  if (length < kDhcpMinRequest) return false;
  return std::memcmp(frame + kEthDestination, kBroadcast, 6) == 0 && Get16(frame + kUdpSourcePort) == kDhcpClientPort &&
         Get16(frame + kUdpDestinationPort) == kDhcpServerPort && frame[kBootpHlen] == 6 &&
         std::memcmp(frame + kEthSource, frame + kBootpChaddr, 6) == 0;
}

int GetDHCPMessageType(const uint8_t* options, size_t length) {
  size_t i = 0;
  while (i < length) {
    uint8_t c = options[i];
    if (c == kOptPad) {
      ++i;
      continue;
    }
    if (c == kOptEnd) break;
    // Option 53 must have length 1 and its data byte inside the area; for example, the bytes 53,
    // 1, 3 give 3 (REQUEST).
    if (c == kOptMessageType) return i + 2 < length && options[i + 1] == 1 ? options[i + 2] : -1;
    if (i + 1 >= length) break;
    i += static_cast<size_t>(options[i + 1]) + 2;
  }
  return -1;
}

const uint8_t* get_option(const uint8_t* frame, size_t length, uint8_t code, uint8_t* data_length) {
  uint8_t ignored;
  if (!data_length) data_length = &ignored;
  if (length < kDhcpMinRequest) return nullptr;
  int overload = 0;
  bool stop = false;
  const uint8_t* found = walk(frame + kDhcpOptions, length - kDhcpOptions, code, data_length, &overload, &stop);
  // A truncated option in the main area ends the search; the file and sname fields are not tried.
  if (found || stop) return found;
  // Bit 1 of option 52 moves options into the file field and bit 2 into sname; the file field is
  // searched first.
  if (overload & 1) {
    found = walk(frame + kBootpFile, kBootpFileSize, code, data_length, nullptr, &stop);
    if (found || stop) return found;
  }
  if (overload & 2) return walk(frame + kBootpSname, kBootpSnameSize, code, data_length, nullptr, &stop);
  return nullptr;
}

bool add_option_string(uint8_t* options, size_t area, const uint8_t* option) {
  size_t end = 0;
  while (end < area && options[end] != kOptEnd) {
    if (options[end] == kOptPad) {
      ++end;
    } else if (end + 1 < area) {
      end += static_cast<size_t>(options[end + 1]) + 2;
    } else {
      // A length byte would lie outside the area, so the area is malformed and nothing is
      // appended.
      return false;
    }
  }
  if (end >= area) return false;  // no end mark
  size_t size = static_cast<size_t>(option[1]) + 2;
  // For example, with the end mark at 21, a 6-byte option and a 60-byte area, 21 + 6 + 1 = 28
  // fits.
  if (end + size + 1 > area) return false;  // the option and a new end mark
  std::memcpy(options + end, option, size);
  options[end + size] = kOptEnd;
  return true;
}

bool add_simple_option(uint8_t* options, size_t area, uint8_t code, uint32_t value) {
  size_t len = simple_option_length(code);
  if (len == 0) return false;
  uint8_t option[6] = {code, static_cast<uint8_t>(len)};
  if (len == 1) {
    option[2] = static_cast<uint8_t>(value);
  } else {
    option[2] = static_cast<uint8_t>(value >> 24);
    option[3] = static_cast<uint8_t>(value >> 16);
    option[4] = static_cast<uint8_t>(value >> 8);
    option[5] = static_cast<uint8_t>(value);
  }
  return add_option_string(options, area, option);
}

uint32_t checksum_add(uint32_t sum, const uint8_t* data, size_t length) {
  size_t i = 0;
  for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high byte of a word whose low byte is zero.
  if (i < length) sum += static_cast<uint32_t>(data[i] << 8);
  return sum;
}

uint16_t checksum_finish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
