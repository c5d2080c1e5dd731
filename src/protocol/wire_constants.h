// Wire constants of the protocol toolkit: what the peers on the other end of
// each protocol rely on. Tunables live beside the code that uses them.
// Constants only; safe from any thread.
#pragma once

#include <cstdint>

namespace quorv {

// ---- Local packet IPC (tray application and screen agent) ----------------

constexpr uint8_t kIpcMagic = 0xFD;
constexpr uint8_t kIpcDirectionRequest = 0;
constexpr uint8_t kIpcDirectionReply = 1;
constexpr uint32_t kIpcHeaderSize = 536;
constexpr uint32_t kIpcCommandNameSize = 130;
constexpr uint32_t kIpcHeaderReservedSize = 400;
constexpr int kIpcListenBacklog = 5;

// Sockets of the two conversations, and the client's own bound socket
// ("/tmp/velkremote_ipc_%d_%d": process id, random number from the kernel).
constexpr const char* kIpcServicePath = "/tmp/velk_dorvanel_service_daemon";
constexpr const char* kIpcScreenAgentPath = "/tmp/velk_dorvanel_screen_agent";
constexpr const char* kIpcClientSocketDir = "/tmp";
constexpr const char* kIpcClientSocketName = "velkremote_ipc_%d_%d";

// The largest payload of the screen agent's connection, either way: the agent
// refuses a request above it and never sends a reply above it (a frame that
// would be is answered as no frame); the service closes the connection of a
// reply that announces more, before reading it.
constexpr uint32_t kIpcAgentMaxPayload = 64u << 20;

// Commands of the tray IPC.
constexpr const char* kIpcLogin = "LOGIN";
constexpr const char* kIpcLogout = "LOGOUT";
constexpr const char* kIpcGetStatus = "GET_STATUS";
constexpr const char* kIpcGetSetting = "GET_SETTING";
constexpr const char* kIpcSetSetting = "SET_SETTING";
constexpr const char* kIpcGetVpn = "GET_VPN";
constexpr const char* kIpcGetVpnMembers = "GET_VPN_MEMBERS";
constexpr const char* kIpcGetControlLists = "GET_CONTROL_LISTS";
constexpr const char* kIpcCompareVersion = "COMPARE_VERSION";
constexpr const char* kIpcKillServer = "KILLSERVER";

// Commands of the screen-agent IPC.
constexpr const char* kIpcEnumScreen = "ENUM_SCREEN";
constexpr const char* kIpcGetScreenParam = "GET_SCREEN_PARAM";
constexpr const char* kIpcSelectScreen = "SELECT_SCREEN";
constexpr const char* kIpcGetFrame = "GET_FRAME";
constexpr const char* kIpcInput = "INPUT";

// Record sizes of the tray IPC (the layouts are in protocol/ipc_records.h).
constexpr uint32_t kIpcLoginRecordSize = 104;
constexpr uint32_t kIpcStatusRecordSize = 8;
constexpr uint32_t kIpcSettingRecordSize = 325;
constexpr uint32_t kIpcVpnInfoSize = 4120;
constexpr uint32_t kIpcVpnGroupMembersSize = 4100;
constexpr uint32_t kIpcControlListRecordSize = 524;
constexpr uint32_t kIpcVersionSize = 4;
constexpr uint16_t kIpcControlListResult = 1;

// Login types of the LOGIN record.
constexpr int kIpcLoginAccount = 1;
constexpr int kIpcLoginStored = 3;
constexpr int kIpcLoginMac = 5;

// ---- UPnP port mapping (SSDP search, device description, SOAP control) ----

constexpr const char* kSsdpMulticastAddress = "239.255.255.250";
constexpr uint16_t kSsdpPort = 1900;
constexpr unsigned kSsdpSearchIntervalMs = 500;  // pause between two search datagrams

// Search targets, sent in this order.
constexpr int kSsdpSearchTargetCount = 8;
constexpr const char* kSsdpSearchTargets[kSsdpSearchTargetCount] = {
    "ssdp:all",
    "upnp:rootdevice",
    "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:device:WANConnectionDevice:1",
    "urn:schemas-upnp-org:device:WANDevice:1",
    "urn:schemas-upnp-org:service:Layer3Forwarding:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
};

// Device and service types walked in the device description.
constexpr const char* kUpnpDeviceIgd = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr const char* kUpnpDeviceWan = "urn:schemas-upnp-org:device:WANDevice:1";
constexpr const char* kUpnpDeviceWanConnection = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
constexpr const char* kUpnpServiceWanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kUpnpServiceWanPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// SOAP 1.1 namespaces of the control requests.
constexpr const char* kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kSoapEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";

// ---- JSON RPC (request port and event port) ------------------------------

// Ports the service offers its RPC services on.
constexpr unsigned short kRpcRequestPort = 16072;
constexpr unsigned short kRpcEventPort = 16073;

// HTTP framing of the envelopes: requests (client to server) and replies,
// greetings and pushed events (server to client).
constexpr const char* kRpcRequestLine = "POST /rpccall HTTP/1.1\r\n";
constexpr const char* kRpcRequestContentType = "Content-Type: application/x-www-form-urlencoded\r\n";
constexpr const char* kRpcResponseHead =
    "HTTP/1.1 200 OK\r\n"
    "Cache-Control: no-cache\r\n"
    "Content-Type: text/json\r\n";

// Envelope types.
constexpr int kRpcTypeCall = 0;   // call or directory request
constexpr int kRpcTypeReply = 1;  // reply, greeting or pushed event
constexpr int kRpcTypeEvent = 2;  // event subscription
// The channel of the server itself (directory, greeting, untied errors).
constexpr int kRpcServerChannel = -1;

// "action" values of subscription and event bodies.
constexpr int kRpcEventAdd = 0;
constexpr int kRpcEventRemove = 1;
constexpr int kRpcEventPush = 2;
// The cookie of a pushed event that tells the client the server is leaving.
constexpr int kRpcCookieServerExit = -1;
// "action" of the directory reply.
constexpr const char* kRpcDirectoryAction = "serviceinfo";

// "result_code" values the server sets.
constexpr int kRpcResultOk = 0;
constexpr int kRpcResultFailed = -1;
constexpr int kRpcResultUnacceptable = -2;

// Texts handed to the event channel's status callback.
constexpr const char* kRpcStatusExceptStop = "exceptstop";
constexpr const char* kRpcStatusServiceStop = "servicestop";

}  // namespace quorv

namespace quorv {

// ---- HTTP client requests -------------------------------------------------

constexpr const char* kHttpUserAgent = "DVRC/1.1.7566(Mac)";
constexpr const char* kHttpFormContentType = "application/x-www-form-urlencoded";
// Boundary of the multipart/form-data upload.
constexpr const char* kHttpMultipartBoundary = "d280XPGGNXTXBPHNM";
// Part name of the uploaded file.
constexpr const char* kHttpMultipartFileField = "filedata";

// ---- Pub/sub message client (UDP) ----------------------------------------

constexpr uint32_t kPubSubMagic = 0x6B6C6576;  // "klev" on the wire
constexpr uint16_t kPubSubVersion = 1;
constexpr uint16_t kPubSubWord16 = 1;  // the head word at offset 16, always 1
constexpr uint32_t kPubSubHeadSize = 24;
constexpr uint32_t kPubSubMessageSize = 512;                                // head plus body area
constexpr uint32_t kPubSubBodyArea = kPubSubMessageSize - kPubSubHeadSize;  // 488
constexpr uint32_t kPubSubMaxBodyText = kPubSubBodyArea - 1;                // 487: the body and its NUL fit the area
constexpr uint32_t kPubSubMaxReceivedBody = 512;
constexpr uint32_t kPubSubReceiveSize = 1500;

// Message types.
constexpr uint16_t kPubSubPublish = 1;
constexpr uint16_t kPubSubSubscribe = 3;
constexpr uint16_t kPubSubUnsubscribe = 5;
constexpr uint16_t kPubSubData = 7;
constexpr uint16_t kPubSubKeepAlive = 9;
constexpr uint16_t kPubSubResponse = 19;
constexpr uint16_t kPubSubHello = 33;

// Timers of the client.
constexpr int kPubSubRetransmitMs = 15000;
constexpr int kPubSubRetransmitLimit = 3;  // resends after which the next one reconnects
constexpr int kPubSubKeepAliveMs = 60000;
constexpr uint64_t kPubSubKeepAliveIdleS = 60;

}  // namespace quorv
