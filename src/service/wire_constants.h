// Wire constants of the host service: the desktop plugin's message types and
// sub-types, the encoded-frame head, the input message types and the
// file-transfer messages that peers and the screen agent rely on. Tunables
// live beside the code that uses them.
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

// ---- File-transfer messages (24-byte _FILEMGR_MSG_HEAD) -------------------

// Message ids (byte 12 of the head).
constexpr uint8_t kFileMsgEnumRequest = 0x01;
constexpr uint8_t kFileMsgListing = 0x02;
constexpr uint8_t kFileMsgDownloadRequest = 0x03;
constexpr uint8_t kFileMsgUploadRequest = 0x04;
constexpr uint8_t kFileMsgData = 0x05;
constexpr uint8_t kFileMsgControl = 0x06;  // peer: next download piece; service: upload offsets
constexpr uint8_t kFileMsgDeleteRequest = 0x07;
constexpr uint8_t kFileMsgRenameRequest = 0x08;
constexpr uint8_t kFileMsgCreateDirRequest = 0x0A;
constexpr uint8_t kFileMsgRespond = 0x14;

// Sender id of a listing.
constexpr uint32_t kFileListingSender = 0xFFFFFFFF;

// Respond body: i32 result, u32 error number.
constexpr int32_t kFileResultOk = 0;
constexpr int32_t kFileResultFailed = -1;
constexpr uint32_t kFileRespondSize = 32;

// Transfer control from the service: u32 code, u64 offset.
constexpr uint32_t kFileControlProgress = 0;
constexpr uint32_t kFileControlAccepted = 2;
constexpr uint32_t kFileControlSize = 36;

// Data header, first in the body of every data message.
constexpr uint32_t kFileDataHeaderSize = 20;
constexpr uint32_t kFileDataMessageHead = 24 + kFileDataHeaderSize;  // data starts here
constexpr uint32_t kFileDataEnd = 0x01;
constexpr uint32_t kFileDataBegin = 0x02;
constexpr uint32_t kFileDataPresent = 0x08;
// Largest download piece: one per control message of the peer.
constexpr uint32_t kFilePieceBytes = 131072;

// Minimum bodies of the requests that check one.
constexpr unsigned long kFileEnumBodyMin = 4;
constexpr unsigned long kFileCreateDirBodyMin = 2;
constexpr unsigned long kFileUploadBodyMin = 12;

// Listing record: an 80-byte fixed part, then five UTF-16 strings.
constexpr uint32_t kFileRecordFixedSize = 80;
constexpr int kFileRecordStrings = 5;
constexpr uint32_t kFileAttrDirectory = 16;
constexpr uint32_t kFileAttrOther = 128;
constexpr uint32_t kFileAttrSingleFile = 0x2020;
// Windows FILETIME: 100-ns units since 1601-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
constexpr uint64_t kFileTimeTicksPerSecond = 10000000ull;

}  // namespace quorv
