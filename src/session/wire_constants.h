// Wire constants of the server session: the logon connection's preamble, its
// message types and result codes, the on-line channel's messages, and the
// web API's paths and codes.
// Tunables (time-outs chosen by the owner) live beside the code that uses them.
// Constants only; safe from any thread.
#pragma once

#include <cstdint>

namespace quorv {

// ---- Logon connection ------------------------------------------------------

// The text preamble written before any message:
// "POST multiplex ZKREMT_HTTPS/1.0\r\nHost: <host:port>\r\n\r\n".
constexpr const char* kLogonPreambleMethod = "POST";
constexpr const char* kLogonPreamblePath = "multiplex";
constexpr const char* kLogonPreambleProtocol = "ZKREMT_HTTPS/1.0";

constexpr uint32_t kMsgLoginRequest = 0x10020;
constexpr uint32_t kMsgLoginResponse = 0x10021;

// (The message bodies' fixed parts are in session/logon_messages.h.)

// Results of the login response that the handlers tell apart.
constexpr uint32_t kLogonOk = 0;
constexpr uint32_t kLogonErrorPassword1 = 1;
constexpr uint32_t kLogonErrorPassword2 = 2;
constexpr uint32_t kLogonErrorPassword4 = 4;
constexpr uint32_t kLogonErrorPassword5 = 5;
constexpr uint32_t kLogonBusy = 6;
constexpr uint32_t kLogonErrorMac = 10;
constexpr uint32_t kLogonFastcodeError = 16;  // logged, yet the logon completes
// After this result the host does not log on again by itself.
constexpr uint32_t kLogonNoRetry = 11;

// Keys of the login response's text.
constexpr const char* kLoginKeyVpn = "vpn";
constexpr const char* kLoginKeyP2pAddr = "p2p_addr";
constexpr const char* kLoginKeyP2pSid = "p2p_sid";

// The fast code takes the place of the account only at this length.
constexpr unsigned long kFastcodeLength = 10;
// Program version sent as "ver" in the login request.
constexpr const char* kLoginAppVersion = "31789";

// ---- On-line channel -------------------------------------------------------

constexpr uint32_t kMsgOnlineLogon = 0x10015;
constexpr uint32_t kMsgOnlineLogonAnswer = 0x10016;
constexpr uint32_t kMsgUpdateDescription = 0x40024;
constexpr uint32_t kMsgLogoff = 0x10022;
constexpr uint32_t kMsgLog = 0x40015;
constexpr uint32_t kMsgKeepAlive = 0x11111;

// Configuration keys (default section) the on-line channel writes.
constexpr const char* kConfigHostName = "hostname";
constexpr const char* kConfigHostDesc = "hostdesc";

// ---- Web API ----------------------------------------------------------------

constexpr const char* kWebApiScheme = "https";
constexpr const char* kFastCodePath = "/remote/get-fastcode";
constexpr const char* kConfigDownloadPath = "/dorvanel/config-download";
constexpr const char* kRemoteInfoPath = "/dorvanel/remote-info.update";
constexpr const char* kStatusCodePath = "/dorvanel/statuscode";
constexpr const char* kSaveHostInfoPath = "/dorvanel/save-plugin";

// The fast-code answer that says the host's code is no longer valid.
constexpr int kWebApiCodeInvalidFastCode = 1101;

// Full version text the host reports with its information (the program's
// version alone is kLoginAppVersion).
constexpr const char* kFullVersion = "7.5.39.31789";
// What the host reports for facts it does not gather.
constexpr const char* kUnknownFact = "UnKnown";

}  // namespace quorv
