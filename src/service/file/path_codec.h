// Names and paths between the file plugin's peer and the file system. The
// peer speaks UTF-16 little-endian; Linux names are bytes, usually UTF-8 but
// not always. Characters above U+FFFF travel as surrogate pairs, and every
// byte that is not part of valid UTF-8 travels as the lone surrogate
// U+DC00 + byte (U+DC80 to U+DCFF), so that each name the service lists comes
// back as the very same bytes. Any other lone surrogate has no file-system
// form and is refused.
// Free functions without state; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace quorv {

// Decodes UTF-16LE text from `bytes` (up to its first zero unit, or its end;
// an odd last byte is ignored) into file-system bytes. False, with errno set
// to EILSEQ, for a lone surrogate outside U+DC80..U+DCFF. `units_read`, when
// given, receives the number of units taken including the zero unit.
bool PathFromWire(const unsigned char* bytes, size_t length, std::string& path, size_t* units_read = nullptr);

// Encodes file-system bytes as UTF-16 units (no terminating zero).
std::u16string WireFromPath(const std::string& path);

// The peer's path separators made the host's: each "\" becomes "/", then "//"
// becomes "/" until none is left.
std::string FormatPath(std::string path);

}  // namespace quorv
