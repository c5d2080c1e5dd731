// Keeps secrets out of the log: answer texts of the web API are logged with
// the values of password-like elements and data items blanked.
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
