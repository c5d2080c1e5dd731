// CMyLocalControlStream: the browser login ("act=login") and the RPC actions
// of "/cgi-bin/rpc" ("login-type", "verify-haras", "fast-login"). A login
// that proves the host's access password gets a fresh session id from the
// host's session registry, also set as the CID cookie; only such ids open
// plugin streams. The password is compared through the registry, whose
// throttle refuses an address after too many failures and whose turns bound
// failed checks over all addresses.
// Threading: as CLocalControlStream, except that an answer whose password
// check waited for its turn is written from the registry's thread.
#pragma once

#include <functional>
#include <string>

#include "remote/endpoint/controller_sessions.h"
#include "service/http/control_page_host.h"
#include "service/http/local_control_stream.h"

class CMyLocalControlStream : public CLocalControlStream {
 public:
  CMyLocalControlStream(IBaseStream& stream, ControlPageHost host);

  // The 200 answer with `text`; with a cookie, the CID and VER cookies.
  void WriteHtml(const std::string& text, const std::string& cookie);

 protected:
  void HandleRequest(CCRequestHandlerWithContent& request) override;
  // A check still waiting for its turn leaves the queue: nobody reads its answer.
  bool OnDisconnect() override;

 private:
  // Answers and closes; false when the password was wrong.
  void HandleLogin(const std::string& password);
  void HandleRpc(const std::string& action, const class UrlSerializer& params);
  // The debug line on standard output, then the answer, then the close.
  void Answer(const std::string& text, const char* result);
  // Compares `given` with the access password in its turn (the host's
  // sessions bound guessing over all peers); `then(answer, peer address)`
  // runs on this thread, or on the sessions' thread when the check waited.
  using TurnAnswer = CControllerSessions::TurnAnswer;
  void CheckPassword(const std::string& given, std::function<void(TurnAnswer, const std::string&)> then);

  const ControlPageHost m_host;
  bool m_answerWaits = false;  // the answer comes when a password check's turn does
};
