#include "service/desktop/display_open_log.h"

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"

namespace quorv {

void LogDisplayOpenFailure(const char* tag, const char* what, const platform::DisplayError& error, bool& logged) {
  if (error.foreign) {
    static CLogRateLimit s_foreign;  // one line a minute, whichever side met it
    s_foreign.write("x-server", "foreign", LOG_LEVEL_ERROR,
                    "%s %s: not served (to serve it, start root's agent with that user's X authority file, in a "
                    "folder of that user's, as XAUTHORITY)",
                    tag, error.reason.c_str());
    return;
  }
  if (logged) return;
  flogger::s_logger.write_log(LOG_LEVEL_ERROR, "%s %s: %s", tag, what, error.reason.c_str());
  logged = true;
}

}  // namespace quorv
