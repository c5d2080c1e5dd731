// The log lines of a display the agent could not open, shared by its two
// sides (capture and input). An ordinary failure (no server yet, one that
// drops the agent) is said once an outage, by the side that met it. A server
// the agent does not serve (another local user's) is said at most once a
// minute for the whole process, with the way to have it served: it may stand
// there for as long as the agent runs.
#pragma once

#include "platform/display_error.h"

namespace quorv {

// `tag` begins the line ("[AgentServer]"), `what` names the side's loss ("no
// screen capture"); `logged` is the side's mark of an outage already said,
// cleared by its owner when the display opens.
void LogDisplayOpenFailure(const char* tag, const char* what, const platform::DisplayError& error, bool& logged);

}  // namespace quorv
