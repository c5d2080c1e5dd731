// The plugin a plain HTTP request addresses, read from its path: the name
// before ".cgi" when the path holds it ("/cgi-bin/login.cgi" is login),
// otherwise the first path segment ("/desktop/view" is desktop), and "html"
// for a path without any '/'. Pure function: any thread.
#pragma once

#include <string>

std::string DecidePluginNameByPath(const std::string& path);
