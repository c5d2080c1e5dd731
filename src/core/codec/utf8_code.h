// Conversions between wide text (32-bit wchar_t) and UTF-8, and between wide text
// and the C library's multibyte text of the current locale.
// Free functions without shared state: any thread may call them.
#pragma once

#include <string>

// Encodes `src` as UTF-8 with the byte patterns of RFC 2279 (1 to 6 bytes per
// character; surrogates get no special treatment). False for a null source; otherwise
// *out receives a NUL-terminated text from array new (free with delete[]) and *length
// its length without the NUL.
bool W2UTF8(const wchar_t* src, char** out, unsigned long* length);

// Decodes UTF-8 without validating: the lead byte alone gives the length of a sequence
// (0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4, 111110xx 5, any other byte 6) and
// the following bytes give their low six bits. A sequence cut short by the terminating
// NUL yields no character; nothing beyond the NUL is read. False for a null source;
// otherwise *out receives the wide text from array new (free with delete[]) and
// *length its number of characters.
bool UTF82W(const char* src, wchar_t** out, unsigned long* length);

// The same conversions as strings; empty when the conversion answers false.
std::string W2UTF8(const wchar_t* src);
std::wstring UTF82W(const char* src);

// mbstowcs / wcstombs in the process locale (the service keeps the default "C"
// locale); at most one wide character per byte and one byte per wide character.
// Empty when the library reports a failure or the argument is null.
std::wstring CA2W_(const char* src);
std::string CW2A_(const wchar_t* src);
