/*
 * Slices the plugin name out of a request path with substring searches only; "/" and ".cgi" both
 * give an empty name.
 */
#include "remote/accept/plugin_name.h"

std::string DecidePluginNameByPath(const std::string& path) {
  const size_t cgi = path.find(".cgi");
  if (cgi != std::string::npos) {
    // A path that starts with ".cgi" takes the name from position 0; otherwise the last '/' before
    // it bounds the name, so "/a/x.cgi" gives "x".
    const size_t slash = cgi == 0 ? std::string::npos : path.rfind('/', cgi - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, cgi - start);
  }
  const size_t first = path.find('/');
  if (first == std::string::npos) return "html";
  const size_t next = path.find('/', first + 1);
  // For "/desktop/view" first is 0 and next is 8, so substr(1, 7) is "desktop"; with no second
  // '/', all of the rest is taken.
  return path.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1);
}
