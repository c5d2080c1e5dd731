// The steps of the DHCP answerer that read and write raw DHCP fields: the
// message checks, the option walks (RFC 2132, with option 52's overload of
// the file and sname fields), the option writers and the Internet checksum.
// Every reader is bounded by the length it is given and never reads past it.
// Free functions without state: any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>

// The answer's parameters, in network byte order. The gateway is carried but
// never sent.
struct dhcp_options {
  unsigned char server_mac[6] = {0, 0, 0, 0, 0, 0};
  uint32_t server_ip = 0;
  uint32_t your_ip = 0;
  uint32_t subnet_mask = 0;
  uint32_t gateway = 0;
  uint32_t dns = 0;
};

// The frame (at least kDhcpMinRequest bytes) is a broadcast from a DHCP client
// to the server port whose Ethernet source is its chaddr.
bool DHCPMessageOurs(const uint8_t* frame, size_t length);

// The message type of option 53 in the options area `options` of `length`
// bytes; -1 when there is none or it is malformed.
int GetDHCPMessageType(const uint8_t* options, size_t length);

// The data of option `code` in the DHCP frame: searched in the options area
// (frame offset 282 to the end), then, as option 52 asks, in the file and the
// sname field. Null when absent or when the option's data would run past its
// area; `*data_length` gets the option's length.
const uint8_t* get_option(const uint8_t* frame, size_t length, uint8_t code, uint8_t* data_length);

// Appends option `code` with `value` (host byte order; written big-endian in
// the option's RFC 2132 length: 4 bytes for 1, 6, 50, 51 and 54, 1 byte for
// 53) before the end mark of the options area. False for another code or
// when the area is full.
bool add_simple_option(uint8_t* options, size_t area, uint8_t code, uint32_t value);
// Copies an option (code, length, data) before the end mark and writes a new
// end mark after it; false when there is no end mark or no room for both.
bool add_option_string(uint8_t* options, size_t area, const uint8_t* option);

// The ones' complement sum (RFC 1071) of `length` bytes added to `sum`, not
// yet folded or complemented, so that pieces can be summed in turn.
uint32_t checksum_add(uint32_t sum, const uint8_t* data, size_t length);
// Folds a sum and answers its complement: the checksum in host byte order.
uint16_t checksum_finish(uint32_t sum);
