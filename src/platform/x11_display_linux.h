// Opening X connections for the X11 backends, with one process-wide error
// handler: Xlib's own ends the process on any protocol error, and a request
// the server refuses (a keymap change, a shared-memory attach on a remote
// display) must not take the program down, and neither must a server that
// goes away. Errors are recorded per thread: Xlib reports an error on the
// thread that reads the reply, which for the backends is the thread that owns
// the connection.
// A connection whose server went away (an I/O error) is marked lost, and its
// owner must make no further call on it but CloseXDisplay: Xlib answers each
// later request with a null request buffer, which the extension libraries
// write through (after a few hundred requests, the process dies).
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace quorv::platform {

// XOpenDisplay of `name` (empty: $DISPLAY); null, with the reason in *error
// when given, when it cannot be opened. The first success also opens one
// more connection that stays open for the life of the process: libXext's
// shared bookkeeping of displays must never see its last display close while
// another thread opens one (see the .cpp). Close what this answers with
// CloseXDisplay.
Display* OpenXDisplay(const std::string& name, std::string* error);

// Closes a display that OpenXDisplay answered, lost or not (closing sends
// nothing to a lost server), and forgets that it was lost.
void CloseXDisplay(Display* display);

// Whether `display` met an I/O error: its server ended or the connection
// broke. Any thread may ask; it stays lost until CloseXDisplay.
bool XDisplayLost(Display* display);

// The code of the last protocol error reported on this thread since the
// previous call (0: none), and forgets it. Call XSync first to collect the
// errors of requests already sent.
int TakeXError();

}  // namespace quorv::platform
