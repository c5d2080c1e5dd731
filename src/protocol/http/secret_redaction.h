// Keeps secrets out of the log and the exchange dump: answer texts of the web
// API with the values of password-like elements and data items blanked, and
// request texts with the values of password-like parameters blanked.
// Free functions without shared state: any thread may call them.
#pragma once

#include <string>

// True when the name looks like it holds a secret: it contains "pass", "pwd",
// "psw", "auth", "secret" or "token", in any letter case.
bool IsSecretName(const std::string& name);

// The text with the content of every element whose name, or whose "name"
// attribute, looks like a secret replaced by "***" (<data name="password">
// and <fastcodepwd> alike). Other text is kept byte for byte; text that is
// not XML passes unchanged.
std::string RedactSecrets(const std::string& text);

// The HTTP request text with the value of every password-like parameter
// (IsSecretName) of the query of its request line and of a form-encoded body
// ("name=value&...") replaced by "***", and the values of Authorization,
// Proxy-Authorization and Cookie headers likewise. Other bytes are kept.
std::string RedactRequestSecrets(const std::string& request);
