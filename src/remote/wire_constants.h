// Wire constants of the remote-control transport that peers rely on: the
// messages of a plugin stream and their fixed sizes. Tunables (windows,
// thresholds, intervals chosen here) live beside the code that uses them.
// Constants only; safe from any thread.
#pragma once

#include <cstdint>

namespace quorv {

// Plugin stream messages (20-byte head; the type in its low 24 bits).
constexpr uint32_t kPluginMsgData = 0x20006;             // body: u32 length D, then D bytes
constexpr uint32_t kPluginMsgRateResponse = 0x20008;     // body: u32 consumed (low bits), u64 consumed
constexpr uint32_t kPluginMsgRateRequest = 0x20009;      // no body
constexpr uint32_t kPluginMsgKeepAlive = 0x11111;        // any body, echoed unchanged
constexpr uint32_t kPluginMsgKeepAliveOther = 0x111112;  // the same, the other form

constexpr uint32_t kPluginDataHeadSize = 24;    // 20-byte head and the u32 length
constexpr uint32_t kPluginRateBodySize = 12;    // u32 and u64 consumed
constexpr uint32_t kPluginRateMinBodySize = 4;  // a body with the u32 only is still read

// Events a plugin stream reports through the logon server.
constexpr unsigned int kPluginEventStart = 0x8005;
constexpr unsigned int kPluginEventStop = 0x8006;

}  // namespace quorv
