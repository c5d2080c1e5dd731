// Text from outside (names a server sent, values a user typed) placed in an
// HTML page: the five characters that could end a text or an attribute value
// become character references. A free function without shared state.
#pragma once

#include <string>

std::string HtmlEscape(const std::string& text);
