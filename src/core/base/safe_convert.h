// Number conversions of numeric texts by stream extraction, with a fallback instead
// of an error. Free functions without shared state: any thread may call them.
#pragma once

#include <sstream>
#include <string>

// The `To` read from the start of `from` (leading white space skipped, reading stops
// at the first character that is not part of the number); To() when none can be read,
// a number out of the range of To included.
template <class To, class From>
To Safe_Convert(const From& from) {
  std::stringstream stream;
  stream << from;
  To value;
  stream >> value;
  return stream.fail() ? To() : value;
}

// The number of type T at the start of `text`, or `fallback` when the text is empty
// or holds no number of type T there. Used with unsigned int, int and unsigned short.
template <class T>
T Safe_ToInteger(const std::string& text, T fallback) {
  if (text.empty()) return fallback;
  std::istringstream stream(text);
  T value;
  stream >> value;
  return stream.fail() ? fallback : value;
}

// Decimal text of the value.
template <class T>
std::string Safe_ToString(T value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}
