// Opening X connections for the X11 backends, with one process-wide error
// handler: Xlib's own ends the process on any protocol error, and a request
// the server refuses (a keymap change, a shared-memory attach on a remote
// display) must not take the program down, and neither must a server that
// goes away: the connection is then marked broken and later calls fail. Errors are recorded per thread:
// Xlib reports an error on the thread that reads the reply, which for the
// backends is the thread that owns the connection.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace quorv::platform {

// XOpenDisplay of `name` (empty: $DISPLAY); null, with the reason in *error
// when given, when it cannot be opened. The first success also opens one
// more connection that stays open for the life of the process: libXext's
// shared bookkeeping of displays must never see its last display close while
// another thread opens one (see the .cpp). Close what this answers with
// XCloseDisplay.
Display* OpenXDisplay(const std::string& name, std::string* error);

// The code of the last protocol error reported on this thread since the
// previous call (0: none), and forgets it. Call XSync first to collect the
// errors of requests already sent.
int TakeXError();

}  // namespace quorv::platform
