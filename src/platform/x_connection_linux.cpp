#include "platform/x_connection_linux.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>

#include "platform/peer_credentials.h"

namespace quorv::platform {
namespace {

// Where local X servers listen: the abstract name first, then the file, in
// the order libxcb itself tries them.
const char kSocketDir[] = "/tmp/.X11-unix/X";

// A connected socket to `path` (abstract: in the abstract namespace), or -1.
// Non-blocking while it connects: a listener that never accepts must not
// hold the caller once its backlog is full.
int ConnectUnix(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether this process speaks to a server run by `uid`: root's, or its own
// account's. Another account's server is read only by a process running as
// that account (root's agent starts one for the account of its XAUTHORITY).
bool Trusted(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// libXau names the authority file in a buffer of its own, shared by every
// caller: one reader at a time (the connections' threads open at once).
std::mutex g_authorityLock;

// The authority file's MIT-MAGIC-COOKIE-1 for local display `number`, as
// libxcb would pick it; null when there is none (the server may not ask).
struct AuthDeleter {
  void operator()(Xauth* auth) const { XauDisposeAuth(auth); }
};
std::unique_ptr<Xauth, AuthDeleter> LocalCookie(int number) {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  const std::string display = std::to_string(number);
  char cookie_name[] = "MIT-MAGIC-COOKIE-1";
  char* names[] = {cookie_name};
  int lengths[] = {static_cast<int>(sizeof(cookie_name) - 1)};
  std::lock_guard<std::mutex> hold(g_authorityLock);
  return std::unique_ptr<Xauth, AuthDeleter>(
      XauGetBestAuthByAddr(FamilyLocal, static_cast<unsigned short>(std::strlen(host)), host,
                           static_cast<unsigned short>(display.size()), display.c_str(), 1, names, lengths));
}

// Connects local display `number`: the first of its sockets whose server is
// trusted. A socket whose server is not is closed having carried nothing.
xcb_connection_t* ConnectLocal(const std::string& name, int number, DisplayError* error, uid_t& server_uid) {
  const std::string path = kSocketDir + std::to_string(number);
  bool foreign = false;
  uid_t foreign_uid = 0;
  for (bool abstract : {true, false}) {
    const int fd = ConnectUnix(path, abstract);
    if (fd < 0) continue;
    PeerCredentials peer;
    if (!query_peer_credentials(fd, peer) || !Trusted(peer.uid)) {
      foreign = foreign || peer.valid;
      if (peer.valid) foreign_uid = peer.uid;
      ::close(fd);
      continue;
    }
    server_uid = peer.uid;
    // libxcb sets the descriptor's flags as it needs them and owns it from
    // here: xcb_disconnect closes it.
    auto cookie = LocalCookie(number);
    xcb_auth_info_t auth{};
    if (cookie) {
      auth.namelen = cookie->name_length;
      auth.name = cookie->name;
      auth.datalen = cookie->data_length;
      auth.data = cookie->data;
    }
    return xcb_connect_to_fd(fd, cookie ? &auth : nullptr);
  }
  if (error) {
    if (foreign) {
      error->foreign = true;
      error->server_uid = foreign_uid;
      error->reason = "the X server of display " + name + " runs as uid " + std::to_string(foreign_uid) +
                      ", not as root, this user or the owner of XAUTHORITY";
    } else {
      error->reason = "cannot open display \"" + name + "\"";
    }
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<XConnection> XConnection::Open(const std::string& name, DisplayError* error) {
  std::string display = name;
  if (display.empty()) {
    const char* variable = std::getenv("DISPLAY");
    display = variable ? variable : "";
  }
  auto fail = [&](const std::string& reason) {
    if (error) error->reason = reason;
    return nullptr;
  };
  char* host = nullptr;
  int number = 0, screen = 0;
  if (display.empty() || !xcb_parse_display(display.c_str(), &host, &number, &screen)) {
    return fail("cannot open display \"" + display + "\"");
  }
  const std::string host_name = host ? host : "";
  std::free(host);
  xcb_connection_t* connection = nullptr;
  bool own_account = true;  // a TCP display, as configured
  if (host_name.empty() || host_name == "unix") {
    uid_t server_uid = 0;
    connection = ConnectLocal(display, number, error, server_uid);
    if (!connection) return nullptr;
    own_account = server_uid == ::geteuid();
  } else {
    connection = xcb_connect(display.c_str(), nullptr);
  }
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return fail("cannot open display \"" + display + "\"");
  }
  xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screen && roots.rem; ++i) xcb_screen_next(&roots);
  if (!roots.rem) {
    xcb_disconnect(connection);
    return fail("display \"" + display + "\" has no screen " + std::to_string(screen));
  }
  std::unique_ptr<XConnection> opened(new XConnection(connection, roots.data));
  opened->m_ownAccount = own_account;
  return opened;
}

XConnection::Wait::Wait(XConnection& connection) : m_connection(connection) {}

XConnection::Wait::~Wait() = default;

XConnection::~XConnection() {
  // A server drops what it has not read of a client that went away: one
  // round trip first, so the last input (a key's release) is carried out.
  if (!xcb_connection_has_error(m_connection)) Sync();
  xcb_disconnect(m_connection);
}

void XConnection::Sync() {
  std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

bool XConnection::Lost() {
  if (xcb_connection_has_error(m_connection)) return true;
  while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) std::free(event);
  return xcb_connection_has_error(m_connection) != 0;
}

bool XConnection::Has(xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(m_connection, extension);
  return data && data->present;
}

}  // namespace quorv::platform
