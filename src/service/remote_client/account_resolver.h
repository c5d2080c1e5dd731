// The exchange behind an account login: an account name and its password
// become the host's logon credentials (user and pass) and, when the exchange
// names one, the server the host logs on to.
// Threading: Resolve runs on the thread of the account login, which it may
// block (an implementation asking a server bounds its own wait).
#pragma once

#include <string>

struct AccountCredentials {
  std::string user;
  std::string pass;
  std::string server;  // empty: the configured server stays
};

class IAccountResolver {
 public:
  enum class Result {
    kResolved,     // `out` holds the credentials
    kRefused,      // the account or its password was refused: asking again will not help
    kUnreachable,  // the exchange did not take place: worth asking again later
  };

  virtual ~IAccountResolver() = default;
  // On kRefused and kUnreachable `error` is set to a non-zero number that the
  // remote client reports through GetLoginError.
  virtual Result Resolve(const std::string& account, const std::string& password, AccountCredentials& out,
                         int& error) = 0;
};

// The exchange of this system: no host is asked; the account and password are
// the logon credentials themselves and the server stays as configured.
class CDirectAccountResolver : public IAccountResolver {
 public:
  Result Resolve(const std::string& account, const std::string& password, AccountCredentials& out, int& error) override;
};
