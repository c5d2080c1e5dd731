// Wire constants of the core runtime: sizes, types and flags that peers and
// servers rely on. Tunables (limits, windows, intervals chosen here) live
// beside the code that uses them.
// Constants only; safe from any thread.
#pragma once

#include <cstdint>

namespace quorv {

// 20-byte message head (_VELK_MSG_HEAD).
constexpr uint32_t kVelkMsgHeadSize = 20;
constexpr uint32_t kVelkMsgTypeMask = 0xFFFFFF;  // low 24 bits of the type word
constexpr uint16_t kVelkMsgValue = 0x1040;       // word at 4 of every message built here

// 8-byte desktop message head (_MESSAGE_HEADER) and 24-byte file head (_FILEMGR_MSG_HEAD).
constexpr uint32_t kPluginMsgHeadSize = 8;
constexpr uint32_t kFileMsgHeadSize = 24;
constexpr uint8_t kFileMsgOuterType = 8;  // byte 4 of every file message

// 12-byte multiplex frame header (_MULTIPLEX_HEADER).
constexpr uint32_t kMultiplexHeaderSize = 12;
constexpr uint16_t kMultiplexFlagOpen = 1;  // open request (destination 0) or answer
constexpr uint16_t kMultiplexFlagClose = 2;
constexpr uint16_t kMultiplexFlagData = 3;

// SOCKS proxy handshakes (SOCKS4; SOCKS5 with RFC 1929 user/password).
constexpr uint8_t kSocks4Version = 0x04;
constexpr uint8_t kSocks5Version = 0x05;
constexpr uint8_t kSocksCommandConnect = 0x01;
constexpr uint32_t kSocks4RequestBytes = 9;  // version, command, port, IPv4, empty user id
constexpr uint8_t kSocks4Granted = 0x5A;
constexpr uint8_t kSocks5MethodNone = 0x00;
constexpr uint8_t kSocks5MethodUserPassword = 0x02;
constexpr uint8_t kSocks5AuthVersion = 0x01;
constexpr uint8_t kSocks5AuthSuccess = 0x00;
constexpr uint8_t kSocks5ReplySucceeded = 0x00;
constexpr uint8_t kSocks5AddressIPv4 = 0x01;
constexpr uint8_t kSocks5AddressDomain = 0x03;
constexpr uint8_t kSocks5AddressIPv6 = 0x04;
constexpr uint32_t kSocks5ReplyHeadBytes = 4;  // version, reply, reserved, address type
constexpr uint32_t kSocks5MaxField = 255;      // one length byte: names, users, passwords

}  // namespace quorv
