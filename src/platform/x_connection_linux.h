// One XCB connection to an X display, for the X backends (capture, input).
// libxcb reports a server's end, at any moment (during the open, a request, a
// close), as the connection's error state: every later request on it does
// nothing and every reply is null, and nothing ends the process. A connection
// belongs to its owner's thread; connections on other threads are independent
// of it (libxcb keeps no shared list of displays).
//
// Only an X server this process trusts is spoken to. The display's name is
// read here as libxcb reads it: only a name libxcb would reach over TCP
// ("host:N", "tcp/host:N") is TCP; every other (":N", "unix:N",
// "unix/HOST:N", ":0N") is the local display N. Its socket is connected here
// and the server's user read from it (SO_PEERCRED) before a byte is sent,
// the authority cookie included: root and this process's user are trusted
// (another account's server is read by a process of that account's, which
// root's agent starts for the account of its XAUTHORITY). The socket file
// /tmp/.X11-unix/XN is connected only when it is a socket itself, not a
// link, owned by the user its server runs as. The socket directory and the
// abstract socket names are open to every local user, so any of them could
// stand up a server, or link to another socket, where the display is looked
// for while none runs. A display over TCP is reached as configured, with no
// such check, and never by root: whoever holds the port answers there.
//
// No wait on a server is longer than kXAnswerBoundMs (the set-up's answer,
// each reply under a Wait), and every count in the set-up is checked against
// its length before it is walked: a server that stops answering or sends a
// set-up that does not fit is a display that is away.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/display_error.h"
#include "platform/socket_deadline.h"

namespace quorv::platform {

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
// A reply (or error) libxcb allocated for the caller.
template <typename T>
using XReply = std::unique_ptr<T, FreeReply>;

// How long one wait on a server may last without its answer: well under the
// service's 10-s wait on the agent, so a server that stops answering is a
// display that is away before the service gives up on the agent.
constexpr int kXAnswerBoundMs = 3000;

// Whether libxcb would reach display `name` (empty: $DISPLAY) over TCP.
bool IsTcpDisplay(const std::string& name);

class XConnection {
 public:
  // Bounds one wait on the server (a reply, a request's check, the waits
  // inside libxkbcommon-x11 and libxcb-xkb): a server that has not answered
  // within kXAnswerBoundMs of the Wait's start has the connection's socket
  // shut down, which ends any wait inside libxcb; the connection is lost from
  // then on.
  class Wait {
   public:
    explicit Wait(XConnection& connection);
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

   private:
    SocketDeadline m_bound;
  };

  // Runs `exchange` (requests and the wait for their answer, a flush) under
  // one Wait and gives back what it returns.
  template <typename Exchange>
  auto Answer(Exchange&& exchange) -> decltype(exchange()) {
    Wait wait(*this);
    return exchange();
  }

  // Opens `name` (empty: $DISPLAY) and its screen; null, with *error filled
  // when given, when the display cannot be reached or its server is not
  // trusted.
  static std::unique_ptr<XConnection> Open(const std::string& name, DisplayError* error);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // The display's name as it was reached: the name given to Open, or
  // $DISPLAY's value then for an empty one. For the owner's lines.
  const std::string& name() const { return m_name; }
  xcb_connection_t* get() const { return m_connection; }
  const xcb_setup_t* setup() const { return xcb_get_setup(m_connection); }
  const xcb_screen_t* screen() const { return m_screen; }
  xcb_window_t root() const { return m_screen->root; }

  // Whether the server ended or the connection broke. Reads what the socket
  // holds first, so a server that ended is seen before the next request is
  // made, not only by a request that meets the end. Events read are dropped:
  // the backends select none, and what the server sends every client
  // (mapping notifications) is of no use to them.
  bool Lost();
  // Gives the connection up (a reply that does not fit its length): it is
  // lost from here on, as if the server had ended.
  void Drop();
  // Whether the server runs as this process's user (or is a TCP display this
  // process was configured for): only such a server's replies are read by
  // libraries that trust the counts inside them (the XKB keymap).
  bool OwnAccount() const { return m_ownAccount; }
  // Whether the server has the extension (its first use asks the server).
  bool Has(xcb_extension_t* extension);
  // One round trip: when it returns, the server has carried out every
  // request sent before (and delivered the events they made).
  void Sync();

 private:
  XConnection(xcb_connection_t* connection, const xcb_screen_t* screen, std::string name)
      : m_connection(connection), m_screen(screen), m_name(std::move(name)) {}

  xcb_connection_t* m_connection;
  const xcb_screen_t* m_screen;  // within the connection's set-up
  const std::string m_name;
  bool m_ownAccount = false;
  bool m_dropped = false;
};

}  // namespace quorv::platform
