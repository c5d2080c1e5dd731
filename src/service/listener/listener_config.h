// The host event listener's reads and writes of the configuration file: one
// value at a time, straight from the file (a fresh load on each call), for
// the tray's settings commands, the setup page and the listener's own use.
// Sections and keys are found without regard to letter case; an empty
// section means "base".
// Thread-safe: every load-change-save holds the file's one process-wide lock.
#pragma once

#include <cstddef>
#include <string>

class ListenerConfig {
 public:
  explicit ListenerConfig(std::string path = "") : m_path(std::move(path)) {}

  // Copies the value into `out` (`size` bytes), cut at size - 1 bytes; the
  // empty text when the path or key is empty, the file cannot be loaded or
  // the value is missing. Always true.
  bool GetConfig(const char* section, const char* key, char* out, size_t size) const;
  // The whole value; empty as for the form above.
  std::string GetConfig(const char* section, const char* key) const;
  // Sets one value and saves the file. A new entry's section and key are
  // stored in lower case; an existing key keeps its letters. False, writing
  // nothing, for an empty path or key, names or values that could change
  // the file's meaning, a file that exists but cannot be loaded, or a failed
  // save.
  bool SetConfig(const char* section, const char* key, const char* value);

  const std::string& Path() const { return m_path; }

 private:
  const std::string m_path;
};
