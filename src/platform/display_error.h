// Why a display could not be opened, for the owner's log.
#pragma once

#include <sys/types.h>

#include <string>

namespace quorv::platform {

struct DisplayError {
  std::string reason;
  // The display's server runs as a user this process does not serve: it was
  // sent nothing. The owner treats the display as away and says how to have
  // it served.
  bool foreign = false;
  uid_t server_uid = 0;  // that user, when foreign
};

}  // namespace quorv::platform
