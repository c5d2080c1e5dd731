#include "service/http/my_local_control_stream.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "protocol/http/url_serializer.h"
#include "remote/endpoint/controller_sessions.h"

namespace {

const char kLoginFailure[] =
    "{\"success\":false,\"msg\":\"Logon failure: unknown user name or bad password :-(\r\n\"} ";
// A check the host had no turn for: the password was not compared.
const char kLoginBusy[] = "{\"success\":false,\"msg\":\"Logon failure: the host is busy, please try again :-(\r\n\"} ";
const char kLoginSuccess[] = "{\"success\":true,\"msg\":\"Logon ok :-)\r\n\"} ";
const char kQueryEmpty[] = "{\"__code\":-1,\"__errmsg\":\"query empty\"} ";
const char kLoginType[] = "{\"__code\":0,\"use_custom\":1} ";
// "invalid parameter" is followed by a full-width colon in GBK (0xA3 0xBA).
const char kBadFastCode[] =
    "{\"__code\":-2,\"__errmsg\":\"invalid parameter\xA3\xBA"
    "fastcode\"} ";
const char kBadLoginType[] = "{\"__code\":-2,\"__errmsg\":\"Check the login type failed\"} ";
const char kBadVerifyString[] = "{\"__code\":-2,\"__errmsg\":\"invalid parameter\xA3\xBA verify_string\"} ";
const char kNotSupported[] = "{\"__code\":-3,\"__errmsg\":\"mac client is not support the login type.\"} ";
const char kFastLoginFailure[] = "{\"__code\":-2,\"__errmsg\":\"Login the host failed\"} ";

// The first word of a parameter; false when the parameter is absent.
bool Param(const UrlSerializer& params, const char* key, std::string& out) {
  out.clear();
  return params.Get(key, out);
}

}  // namespace

CMyLocalControlStream::CMyLocalControlStream(IBaseStream& stream, ControlPageHost host)
    : CLocalControlStream(stream), m_host(std::move(host)) {}

void CMyLocalControlStream::WriteHtml(const std::string& text, const std::string& cookie) {
  WriteText(OkAnswer(text, cookie));
}

void CMyLocalControlStream::CheckPassword(const std::string& given,
                                          std::function<void(TurnAnswer, const std::string&)> then) {
  const std::string source = PeerAddress();
  if (!m_host.sessions) {
    then(TurnAnswer::kWrong, source);
    return;
  }
  const std::string stored = m_host.access_password ? m_host.access_password() : std::string();
  // The stream, and with it this handler, stays until the answer is out.
  CRefObj<IBaseStream> hold(&m_stream);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The stream names the check: the page's idle limit pauses while it
  // waits, and the close takes it out of the queue.
  m_host.sessions->CheckAccessPasswordInTurn(
      given, stored, source.c_str(),
      [hold, answered, then, source](TurnAnswer answer) {
        answered->store(true);
        then(answer, source);
      },
      &m_stream);
  if (!answered->load()) m_answerWaits = true;
}

bool CMyLocalControlStream::OnDisconnect() {
  if (m_answerWaits && m_host.sessions) m_host.sessions->Withdraw(&m_stream);
  return true;
}

void CMyLocalControlStream::HandleRequest(CCRequestHandlerWithContent& request) {
  const bool post = request.Method() == CRequestHandler::POST;
  if (post && request.ContentLength() == 0) {
    WriteHtml(kRedirectPage, "");
  } else {
    UrlSerializer params;
    params.FromString(post ? std::string(request.Content(), request.ContentLength()) : request.Query(), true);
    std::string password, username, act, action;
    Param(params, "password", password);
    Param(params, "username", username);
    Param(params, "act", act);
    const std::string& path = request.Path();
    if (act == "login") {
      // A login naming a user is not this host's kind: left unanswered.
      if (username.empty()) HandleLogin(password);
    } else if (path == "/cgi-bin/rpc" || strcasecmp(path.c_str(), "//cgi-bin/rpc") == 0) {
      Param(params, "action", action);
      HandleRpc(action, params);
    } else if (act != "logout") {
      WriteHtml(kRedirectPage, "");
      CloseAfterWrites();
    }
  }
  // An answer that waits for its password check closes the stream itself.
  if (std::string(request.Version()) == "HTTP/1.0" && !m_answerWaits) CloseAfterWrites();
}

void CMyLocalControlStream::HandleLogin(const std::string& password) {
  CheckPassword(password, [this](TurnAnswer answer, const std::string& source) {
    std::string session;
    if (answer == TurnAnswer::kMatched) session = m_host.sessions->Issue(source.c_str());
    if (!session.empty()) {
      WriteHtml(kLoginSuccess, session);
    } else {
      // The owner who typed the right password is not told it was wrong.
      WriteHtml(answer == TurnAnswer::kBusy ? kLoginBusy : kLoginFailure, "");
    }
    CloseAfterWrites();
  });
}

void CMyLocalControlStream::Answer(const std::string& text, const char* result) {
  if (result) {
    printf("result:%s\n", result);
    fflush(stdout);
  }
  WriteHtml(text, "");
  CloseAfterWrites();
}

void CMyLocalControlStream::HandleRpc(const std::string& action, const UrlSerializer& params) {
  std::string fastcode, custom, verify;
  if (action.empty()) return Answer(kQueryEmpty, "false");
  if (action == "login-type") return Answer(kLoginType, "true");
  if (action == "verify-haras") {
    // A challenge only: this id is never registered and opens nothing.
    return Answer("{\"__code\":0,\"enabled\":\"1\",\"verify_string\":\"" + GenerateSession() + "\"} ", "true");
  }
  if (action != "fast-login") return Answer("", nullptr);
  if (!Param(params, "fastcode", fastcode)) return Answer(kBadFastCode, "false");
  if (!Param(params, "use_custom_password", custom)) return Answer(kBadLoginType, "false");
  if (!Param(params, "verify_string", verify)) return Answer(kBadVerifyString, "false");
  if (custom != "1") return Answer(kNotSupported, "false");
  CheckPassword(verify, [this](TurnAnswer answer, const std::string& source) {
    std::string session;
    if (answer == TurnAnswer::kMatched) session = m_host.sessions->Issue(source.c_str());
    if (session.empty()) return Answer(kFastLoginFailure, "false");
    WriteHtml("{\"__code\":0,\"CID\":\"" + session + "\",\"VER\":\"27398\"} ", session);
    CloseAfterWrites();
  });
}
