#include "session/config/config_field.h"

std::string GetConfigField(IConfigManagerRaw* store, const char* section, const char* key) {
  if (store == nullptr || key == nullptr) return std::string();
  // Zero-filled and offered one byte short, so a value of full length still
  // ends in a zero and nothing past the buffer is ever read.
  char buffer[kConfigFieldMaxLength + 1] = {};
  int length = kConfigFieldMaxLength;
  if (!store->get_value(section, key, buffer, &length)) return std::string();
  return std::string(buffer);
}

bool SetConfigField(IConfigManagerRaw* store, const char* section, const char* key, const char* value) {
  if (store == nullptr || key == nullptr || value == nullptr) return false;
  return store->set_value(section, key, value);
}
