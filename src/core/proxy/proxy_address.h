// Small address texts of the proxy code: joining host and port, splitting
// "host:port" (with a local name lookup) and splitting a text once.
// Threading: no shared state; GetAddress blocks while a name is looked up.
#pragma once

#include <string>

// address ":" port; empty when `address` is null.
std::string IpUnionPort(const char* address, int port);

// Splits "host:port" (the text cut at 127 characters): `port` is atoi() of
// what follows the first ':'. A host that is not a dotted IPv4 address is
// looked up and replaced by its first address as dotted text (left as it is
// when the lookup fails). False, outputs untouched, without ':' or for null.
bool GetAddress(const char* text, std::string& ip, int& port);

// `left`: the text before the first `c`; `right`: the text after it. Without
// `c` both are the whole text.
void Separater(std::string text, std::string& left, std::string& right, char c);
