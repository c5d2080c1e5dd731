// Wide text to narrow XML text with numeric character references.
// A free function without shared state: any thread may call it.
#pragma once

#include <string>

// Each character above 255 becomes "&#x%04x;" (lower-case hexadecimal, at least four
// digits); every other character becomes the one byte of its value. Nothing else is
// escaped. A null pointer gives empty text.
std::string W2xmlstring(const wchar_t* text);
