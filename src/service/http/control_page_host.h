// What the peer-facing pages need of the host: its session registry and the
// stored access password. The host event listener fills one; tests build
// their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

class CControllerSessions;

struct ControlPageHost {
  std::shared_ptr<CControllerSessions> sessions;
  // The stored [base] password, read afresh at each call.
  std::function<std::string()> access_password;
};
