/*
 * Reads the host name with gethostname and the system name and release with uname, and converts
 * each from the local multibyte encoding to UTF-8 through wide text.
 */
#include "session/hostinfo/host_names.h"

#include <sys/utsname.h>
#include <unistd.h>

#include "core/codec/utf8_code.h"

namespace {
// Room for the name; the last byte stays zero.
constexpr size_t kHostNameBuffer = 260;

std::string LocalToUtf8(const std::string& text) { return W2UTF8(CA2W_(text.c_str()).c_str()); }
}  // namespace

std::string LocalHostName() {
  char name[kHostNameBuffer] = {};
  // Offering one byte less than the buffer keeps the last byte zero, so the name stays terminated
  // even when it is truncated.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

std::string LocalHostNameUtf8() { return LocalToUtf8(LocalHostName()); }

std::string SystemNameUtf8() {
  struct utsname info;
  if (::uname(&info) != 0) return "UnKnown";
  return LocalToUtf8(std::string(info.sysname) + " " + info.release);
}
