#include "platform/x_connection_linux.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "platform/bounded_walk.h"
#include "platform/peer_credentials.h"

namespace quorv::platform {
namespace {

// Where local X servers listen: the abstract name first, then the file, in
// the order libxcb itself tries them.
const char kSocketDir[] = "/tmp/.X11-unix/X";
constexpr int kTcpPortBase = 6000;
constexpr int kLargestDisplay = 65535 - kTcpPortBase;
constexpr std::chrono::milliseconds kAnswerBound{kXAnswerBoundMs};

// A display's name as libxcb reads it ("[PROTOCOL/][HOST]:NUMBER[.SCREEN]"),
// so that the name is reached the way libxcb would reach it: over TCP only
// when libxcb would take it as TCP.
struct DisplayName {
  bool tcp = false;
  std::string host;
  int family = AF_UNSPEC;  // over TCP: "inet" or "inet6" ask for one
  int number = 0;
  int screen = 0;
};

// Decimal digits only: libxcb's strtoul also takes signs and blanks, which
// no display is named with.
bool ParseCount(const std::string& text, int& out) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoi(text);
  return out <= kLargestDisplay;
}

bool ParseDisplayName(const std::string& name, DisplayName& out) {
  std::string rest = name;
  std::string protocol;
  const size_t slash = rest.rfind('/');
  const bool has_protocol = slash != std::string::npos;
  if (has_protocol) {
    protocol = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
  }
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  out.host = rest.substr(0, colon);
  std::string number = rest.substr(colon + 1);
  std::string screen = "0";
  const size_t dot = number.find('.');
  if (dot != std::string::npos) {
    screen = number.substr(dot + 1);
    number = number.substr(0, dot);
  }
  if (!ParseCount(number, out.number) || !ParseCount(screen, out.screen)) return false;
  // libxcb's rule: the local socket for the protocol "unix" or the host ""
  // or "unix", whatever else the name says ("unix/anyhost:5" included).
  out.tcp = !(protocol == "unix" || out.host.empty() || out.host == "unix");
  if (out.tcp && has_protocol) {
    if (protocol == "inet") {
      out.family = AF_INET;
    } else if (protocol == "inet6") {
      out.family = AF_INET6;
    } else if (protocol != "tcp") {
      return false;  // libxcb reaches nothing by other protocols
    }
  }
  return true;
}

std::string DisplayOrVariable(const std::string& name) {
  if (!name.empty()) return name;
  const char* variable = std::getenv("DISPLAY");
  return variable ? variable : "";
}

// A connected socket to `address` of `length`, or -1. Non-blocking while it
// connects: a listener that never accepts must not hold the caller once its
// backlog is full.
int ConnectUnixAddress(const sockaddr_un& address, socklen_t length) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectAbstract(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  return ConnectUnixAddress(address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size()));
}

// The socket file at `path` connected, when it is a socket itself, not a
// link; its owner in `owner`. The file is opened once and the connection
// made through that opened file (/proc/self/fd), so the socket checked is
// the socket reached, whatever is put at the path in between.
int ConnectSocketFile(const std::string& path, uid_t& owner) {
  const int node = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (node < 0) return -1;
  struct stat info {};
  int fd = -1;
  if (::fstat(node, &info) == 0 && S_ISSOCK(info.st_mode)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string through = "/proc/self/fd/" + std::to_string(node);
    std::memcpy(address.sun_path, through.c_str(), through.size() + 1);
    fd = ConnectUnixAddress(address, static_cast<socklen_t>(sizeof(address)));
    owner = info.st_uid;
  }
  ::close(node);
  return fd;
}

// Whether this process speaks to a server run by `uid`: root's, or its own
// account's. Another account's server is read only by a process running as
// that account (root's agent starts one for the account of its XAUTHORITY).
bool Trusted(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// libXau names the authority file in a buffer of its own, shared by every
// caller: one reader at a time (the connections' threads open at once).
std::mutex g_authorityLock;

struct AuthDeleter {
  void operator()(Xauth* auth) const { XauDisposeAuth(auth); }
};
using Cookie = std::unique_ptr<Xauth, AuthDeleter>;

// The authority file's MIT-MAGIC-COOKIE-1 for display `number` of the
// address (`family` as libXau numbers them; FamilyLocal: this host), as
// libxcb would pick it; null when there is none (the server may not ask).
Cookie CookieFor(unsigned short family, std::string address, int number) {
  if (family == FamilyLocal) {
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
    address = host;
  }
  const std::string display = std::to_string(number);
  char cookie_name[] = "MIT-MAGIC-COOKIE-1";
  char* names[] = {cookie_name};
  int lengths[] = {static_cast<int>(sizeof(cookie_name) - 1)};
  std::lock_guard<std::mutex> hold(g_authorityLock);
  return Cookie(XauGetBestAuthByAddr(family, static_cast<unsigned short>(address.size()), address.data(),
                                     static_cast<unsigned short>(display.size()), display.c_str(), 1, names, lengths));
}

// The cookie libxcb would send on the TCP socket `fd`: a loopback peer is
// this host, as on a local socket.
Cookie TcpCookie(int fd, int number) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return nullptr;
  if (peer.ss_family == AF_INET6) {
    const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&address)) return CookieFor(FamilyLocal, "", number);
    if (!IN6_IS_ADDR_V4MAPPED(&address)) {
      return CookieFor(XCB_FAMILY_INTERNET_6, std::string(reinterpret_cast<const char*>(&address), sizeof(address)),
                       number);
    }
    const std::string v4(reinterpret_cast<const char*>(&address) + 12, 4);
    if (v4 == std::string("\x7f\0\0\x01", 4)) return CookieFor(FamilyLocal, "", number);
    return CookieFor(XCB_FAMILY_INTERNET, v4, number);
  }
  if (peer.ss_family != AF_INET) return nullptr;
  const in_addr& address = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
  if (address.s_addr == htonl(INADDR_LOOPBACK)) return CookieFor(FamilyLocal, "", number);
  return CookieFor(XCB_FAMILY_INTERNET, std::string(reinterpret_cast<const char*>(&address), sizeof(address)), number);
}

// Connects TCP display `name` as libxcb would (port 6000 + its number, the
// host's addresses in turn), each connect bounded as a server's answer is:
// an address that takes no connection does not hold the caller.
int ConnectTcp(const DisplayName& name) {
  addrinfo hints{};
  hints.ai_family = name.family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(kTcpPortBase + name.number);
  if (::getaddrinfo(name.host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  const auto end = std::chrono::steady_clock::now() + kAnswerBound;
  int fd = -1;
  for (const addrinfo* at = found; at && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    bool connected = ::connect(fd, at->ai_addr, at->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd wait{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof(error);
      connected = left.count() > 0 && ::poll(&wait, 1, static_cast<int>(left.count())) == 1 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (!connected) {
      ::close(fd);
      fd = -1;
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  ::freeaddrinfo(found);
  return fd;
}

// The X set-up on the connected socket `fd` (owned from here on, closed by
// the connection or on failure), bounded as every answer is.
xcb_connection_t* SetUp(int fd, const Cookie& cookie) {
  xcb_auth_info_t auth{};
  if (cookie) {
    auth.namelen = cookie->name_length;
    auth.name = cookie->name;
    auth.datalen = cookie->data_length;
    auth.data = cookie->data;
  }
  // libxcb closes `fd` when the set-up fails: the deadline watches a
  // descriptor of its own on the same socket, so that it never shuts down a
  // number reused in the meantime.
  const int watched = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) {
    ::close(fd);
    return nullptr;
  }
  xcb_connection_t* connection = nullptr;
  {
    SocketDeadline bound(watched, kAnswerBound);
    connection = xcb_connect_to_fd(fd, cookie ? &auth : nullptr);
  }
  ::close(watched);
  return connection;
}

// Connects local display `name`: the first of its sockets whose server is
// trusted; the socket file only when it is a socket owned by the user its
// server runs as. A socket whose server is not trusted is closed having
// carried nothing.
xcb_connection_t* ConnectLocal(const std::string& display, const DisplayName& name, DisplayError* error,
                               uid_t& server_uid) {
  const std::string path = kSocketDir + std::to_string(name.number);
  bool foreign = false;
  uid_t foreign_uid = 0;
  for (bool abstract : {true, false}) {
    uid_t owner = 0;
    const int fd = abstract ? ConnectAbstract(path) : ConnectSocketFile(path, owner);
    if (fd < 0) continue;
    PeerCredentials peer;
    const bool known = query_peer_credentials(fd, peer);
    const bool trusted = known && Trusted(peer.uid);
    if (known && !trusted) {
      foreign = true;
      foreign_uid = peer.uid;
    }
    // A file of one user's with another's server behind it is not that
    // server's socket: a socket handed on, or bound by one and served by
    // another.
    if (!trusted || (!abstract && owner != peer.uid)) {
      ::close(fd);
      continue;
    }
    server_uid = peer.uid;
    return SetUp(fd, CookieFor(FamilyLocal, "", name.number));
  }
  if (error) {
    if (foreign) {
      error->foreign = true;
      error->server_uid = foreign_uid;
      error->reason = "the X server of display " + display + " runs as uid " + std::to_string(foreign_uid) +
                      ", not as root or this process's user";
    } else {
      error->reason = "cannot open display \"" + display + "\"";
    }
  }
  return nullptr;
}

// Screen `screen` of `setup`, once every count in the set-up (the vendor's
// name, the formats, the screens, their depths and visuals) was found to lie
// within the set-up's length; null otherwise, or when there is no such
// screen. The set-up's iterators walk those counts unchecked.
const xcb_screen_t* CheckedScreen(const xcb_setup_t* setup, int screen) {
  constexpr size_t kSetUpHead = 8;  // status, versions and length, before the length's units
  BoundedWalk walk(setup, kSetUpHead + size_t{4} * setup->length);
  walk.Take<xcb_setup_t>();
  walk.Skip(4, (size_t{setup->vendor_len} + 3) / 4);
  walk.Take<xcb_format_t>(setup->pixmap_formats_len);
  const xcb_screen_t* chosen = nullptr;
  for (int i = 0; i < setup->roots_len && walk.ok(); ++i) {
    const xcb_screen_t* root = walk.Take<xcb_screen_t>();
    if (!root) break;
    for (int d = 0; d < root->allowed_depths_len && walk.ok(); ++d) {
      const xcb_depth_t* depth = walk.Take<xcb_depth_t>();
      if (depth) walk.Take<xcb_visualtype_t>(depth->visuals_len);
    }
    if (i == screen) chosen = root;
  }
  return walk.ok() ? chosen : nullptr;
}

}  // namespace

bool IsTcpDisplay(const std::string& name) {
  DisplayName parsed;
  return ParseDisplayName(DisplayOrVariable(name), parsed) && parsed.tcp;
}

std::unique_ptr<XConnection> XConnection::Open(const std::string& name, DisplayError* error) {
  const std::string display = DisplayOrVariable(name);
  auto fail = [&](const std::string& reason) {
    if (error) error->reason = reason;
    return nullptr;
  };
  DisplayName parsed;
  if (!ParseDisplayName(display, parsed)) return fail("cannot open display \"" + display + "\"");
  xcb_connection_t* connection = nullptr;
  bool own_account = true;  // a TCP display, as configured
  if (!parsed.tcp) {
    uid_t server_uid = 0;
    connection = ConnectLocal(display, parsed, error, server_uid);
    if (!connection) return nullptr;
    own_account = server_uid == ::geteuid();
  } else {
    // Whoever holds the port answers there: never root's to believe.
    if (::geteuid() == 0)
      return fail("display \"" + display + "\" is reached over TCP, which root's agent does not use");
    const int fd = ConnectTcp(parsed);
    if (fd < 0) return fail("cannot open display \"" + display + "\"");
    connection = SetUp(fd, TcpCookie(fd, parsed.number));
  }
  if (!connection || xcb_connection_has_error(connection)) {
    if (connection) xcb_disconnect(connection);
    return fail("cannot open display \"" + display + "\"");
  }
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const xcb_screen_t* screen = CheckedScreen(setup, parsed.screen);
  if (!screen) {
    xcb_disconnect(connection);
    return fail("display \"" + display + "\" has no screen " + std::to_string(parsed.screen) +
                " in a set-up that fits its length");
  }
  std::unique_ptr<XConnection> opened(new XConnection(connection, screen, display));
  opened->m_ownAccount = own_account;
  return opened;
}

XConnection::Wait::Wait(XConnection& connection)
    : m_bound(xcb_get_file_descriptor(connection.m_connection), kAnswerBound) {}

XConnection::Wait::~Wait() = default;

XConnection::~XConnection() {
  // A server drops what it has not read of a client that went away: one
  // round trip first, so the last input (a key's release) is carried out.
  if (!xcb_connection_has_error(m_connection)) Sync();
  xcb_disconnect(m_connection);
}

void XConnection::Sync() {
  Wait wait(*this);
  std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

bool XConnection::Lost() {
  if (m_dropped || xcb_connection_has_error(m_connection)) return true;
  while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) std::free(event);
  return xcb_connection_has_error(m_connection) != 0;
}

void XConnection::Drop() {
  m_dropped = true;
  // libxcb sees the end too: its next wait returns at once.
  ::shutdown(xcb_get_file_descriptor(m_connection), SHUT_RDWR);
}

bool XConnection::Has(xcb_extension_t* extension) {
  Wait wait(*this);
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(m_connection, extension);
  return data && data->present;
}

}  // namespace quorv::platform
