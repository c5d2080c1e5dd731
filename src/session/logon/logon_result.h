// The result word of the logon server's login response, as the host tells
// the results apart. The logon handler logs and accepts or refuses by it;
// the connection manager decides by it whether to log on again.
// Free function without state: any thread may call it.
#pragma once

#include <cstdint>

#include "session/wire_constants.h"

enum class LogonResult {
  kOk,             // logged on
  kFastcodeError,  // logged, yet the logon completes
  kBusy,
  kBadPassword,  // any of the password results
  kBadMac,
  kNoRetry,  // the host does not log on again by itself
  kOther,    // any other word
};

inline LogonResult ClassifyLogonResult(uint32_t result) {
  switch (result) {
    case quorv::kLogonOk:
      return LogonResult::kOk;
    case quorv::kLogonFastcodeError:
      return LogonResult::kFastcodeError;
    case quorv::kLogonBusy:
      return LogonResult::kBusy;
    case quorv::kLogonErrorPassword1:
    case quorv::kLogonErrorPassword2:
    case quorv::kLogonErrorPassword4:
    case quorv::kLogonErrorPassword5:
      return LogonResult::kBadPassword;
    case quorv::kLogonErrorMac:
      return LogonResult::kBadMac;
    case quorv::kLogonNoRetry:
      return LogonResult::kNoRetry;
    default:
      return LogonResult::kOther;
  }
}
