// One configuration value as a text, the way the server session reads and
// writes its settings through IConfigManagerRaw.
// Thread-safe as the store is: every call is one step of the store.
#pragma once

#include <string>

#include "session/config/config_manager_raw.h"

// Longest value read whole; a longer one reads as empty text.
constexpr int kConfigFieldMaxLength = 1023;

// The value of `key` in `section` (null or empty: the default section
// "base"); empty text when the store or the key is null, the key is missing,
// the read fails or the value is longer than kConfigFieldMaxLength.
std::string GetConfigField(IConfigManagerRaw* store, const char* section, const char* key);
// False when the store, key or value is null, or the store refuses the value.
bool SetConfigField(IConfigManagerRaw* store, const char* section, const char* key, const char* value);
