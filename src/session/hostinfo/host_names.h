// The host's own names as the server session sends them: the host name and
// the system's name and release, raw and converted to UTF-8.
// Free functions without shared state: any thread may call them.
#pragma once

#include <string>

// gethostname() as it stands; empty when it cannot be read.
std::string LocalHostName();
// The host name converted from the local multibyte encoding to UTF-8; empty
// when it cannot be read.
std::string LocalHostNameUtf8();
// uname()'s system name, a blank and its release, converted to UTF-8;
// "UnKnown" when uname() fails.
std::string SystemNameUtf8();
