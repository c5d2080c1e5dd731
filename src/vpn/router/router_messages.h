// Wire constants of a group's router connection: the preamble, the message
// types, the forward's layout and the inner messages that forwards carry.
// Constants only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn_router {

// "POST multiplex ZKREMT/1.0\r\nHost: <server>\r\n\r\n"
constexpr const char kPreambleMethod[] = "POST";
constexpr const char kPreamblePath[] = "multiplex";
constexpr const char kPreambleProtocol[] = "ZKREMT/1.0";

constexpr uint32_t kMsgLeaveGroup = 0x80004;   // router to host
constexpr uint32_t kMsgLogin = 0x80005;        // host to router
constexpr uint32_t kMsgLoginResult = 0x80006;  // router to host
constexpr uint32_t kMsgFrame = 0x80007;        // both
constexpr uint32_t kMsgMembers = 0x80008;      // router to host
constexpr uint32_t kMsgForward = 0x80009;      // both

// Inner messages of a forward.
constexpr uint32_t kInnerP2PRequest = 0x80101;
constexpr uint32_t kInnerP2PResponse = 0x80102;
constexpr uint32_t kInnerEcho = 0x80105;

// The largest message the connection accepts.
constexpr unsigned long kMaxMessage = 0x100000;

constexpr size_t kLoginSize = 36;
constexpr size_t kLoginResultMin = 16;
// A forward: source, target, inner length L, the inner message, 3 bytes.
constexpr size_t kForwardHead = 12;
constexpr size_t kForwardTrailer = 3;
constexpr size_t kP2PRequestSize = 12;
constexpr size_t kP2PResponseSize = 32;

}  // namespace vpn_router
