// Wire constants of the host service: the desktop plugin's message types and
// sub-types, the encoded-frame head and the input message types that peers
// and the screen agent rely on. Tunables live beside the code that uses them.
// Constants only; safe from any thread.
#pragma once

#include <cstdint>

namespace quorv {

// ---- Desktop messages (8-byte _MESSAGE_HEADER, nested type/sub-type) -------

// Outer types.
constexpr uint8_t kDesktopTypeScreen = 0x01;     // screen format, frames, capture settings
constexpr uint8_t kDesktopTypeMouse = 0x03;      // input: mouse body
constexpr uint8_t kDesktopTypeKey = 0x04;        // input: key body
constexpr uint8_t kDesktopTypeDisplay = 0x06;    // display settings
constexpr uint8_t kDesktopTypeInput19 = 0x19;    // input type the agent accepts and ignores
constexpr uint8_t kDesktopTypeKeyString = 0x1F;  // input: typed text
constexpr uint8_t kDesktopTypeSession = 0xF2;    // host, users, screens, configuration
constexpr uint8_t kDesktopTypeControl = 0xF3;    // CONTROL_MESSAGE (not nested)

// Sub-types of 0x01.
constexpr uint8_t kScreenSubFrame = 0x09;
constexpr uint8_t kScreenSubQueryImage = 0x0A;  // ID_QUERY_IMAGE
constexpr uint8_t kScreenSubFormat = 0x0C;
constexpr uint8_t kScreenSubNewFrame = 0x0F;  // first-frame marker and reminder
constexpr uint8_t kScreenSubCompress = 0x17;
constexpr uint8_t kScreenSubAutoCompress = 0x1A;
constexpr uint8_t kScreenSubControlMode = 0x1C;  // ID_CONTROL_MODE
constexpr uint8_t kScreenSubBlackScreenState = 0x32;
constexpr uint8_t kScreenSubBlackScreenSupport = 0x33;
constexpr uint8_t kScreenSubConfig = 0x35;
constexpr uint8_t kScreenSubResume = 0x36;

// Sub-types of 0x06.
constexpr uint8_t kDisplaySubEnumSettings = 0x05;  // ID_ENUM_DISPLAYSETTING
constexpr uint8_t kDisplaySubSettings = 0x06;

// Sub-types of 0xF2.
constexpr uint8_t kSessionSubEnumUser = 0x03;
constexpr uint8_t kSessionSubUserList = 0x04;
constexpr uint8_t kSessionSubSwitchHost = 0x05;  // SWITCH_HOST
constexpr uint8_t kSessionSubSwitchHostAnswer = 0x07;
constexpr uint8_t kSessionSubControlAck = 0x09;
constexpr uint8_t kSessionSubInputRequest = 0x0B;
constexpr uint8_t kSessionSubRequestBlackScreen = 0x0C;  // REQUEST_DPMS_MESSAGE
constexpr uint8_t kSessionSubQueryBlackScreen = 0x0D;
constexpr uint8_t kSessionSubQuerySupportBlackScreen = 0x0E;
constexpr uint8_t kSessionSubQueryConfig = 0x0F;
constexpr uint8_t kSessionSubSwitchScreen = 0x12;  // SWITCH_SCREEN_REQUEST_MESSAGE
constexpr uint8_t kSessionSubSwitchScreenAnswer = 0x13;
constexpr uint8_t kSessionSubEnumScreen = 0x14;
constexpr uint8_t kSessionSubEnumScreenAnswer = 0x15;
constexpr uint8_t kSessionSubIgnored16 = 0x16;
constexpr uint8_t kSessionSubIgnored17 = 0x17;
constexpr uint8_t kSessionSubControlMode = 0x1C;  // ID_CONTROL_MODE

// A nested message: outer head, inner head, body.
constexpr uint32_t kNestedHeadsSize = 16;

// ---- Encoded frame (the screen agent's GET_FRAME answer) --------------------

constexpr uint32_t kFrameHeadSize = 20;
constexpr uint32_t kFrameOutputType = 0x48323634;  // "H264", H in the high byte

// ---- Input messages ----------------------------------------------------------

constexpr uint32_t kMouseBodyMin = 8;
constexpr uint32_t kKeyBodyMin = 4;
constexpr uint32_t kKeyStringBodyMin = 4;
constexpr uint16_t kKeyFlagReleased = 0x0001;
constexpr uint16_t kKeyFlagLockOn = 0x0200;
constexpr uint16_t kKeyFlagToggleLock = 0x0400;
constexpr int32_t kPointerScale = 32767;  // x and y span 0..32767 across the display

}  // namespace quorv
