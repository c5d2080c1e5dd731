// URL percent-encoding of query strings, form bodies and texts sent to the servers.
// Free functions without shared state: any thread may call them.
#pragma once

#include <string>

// Every byte but an ASCII letter or digit becomes "%" and two upper-case hexadecimal
// digits (a space becomes "%20"); the text ends at its first NUL byte.
std::string url_encode(const std::string& text);

// "+" becomes a space and "%" with the two characters after it becomes the byte they
// give as a hexadecimal int read by stream extraction ("%4G" gives byte 4). A "%" with
// fewer than two characters after it, or with no number in them, makes the whole
// answer empty. Every byte of the text is decoded, NUL bytes included.
std::string url_decode(const std::string& text);
