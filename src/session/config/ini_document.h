// One INI file loaded into memory: the file format of the configuration file and
// of the host-information lists, its name rules and its crash-safe saving.
// Not thread-safe: one document belongs to one call; callers serialise access to
// the file itself with LockForConfigFile (config_file_lock.h).
#pragma once

#include <memory>
#include <string>

class CIniDocument {
 public:
  enum class LoadResult {
    kLoaded,      // the file was read
    kMissing,     // there is no file at the path
    kUnreadable,  // a file (or something else) is there but could not be read
  };

  CIniDocument();
  ~CIniDocument();
  CIniDocument(const CIniDocument&) = delete;
  CIniDocument& operator=(const CIniDocument&) = delete;

  // Replaces the document by the file's entries. On anything but kLoaded the
  // document is left empty. Lines end at LF, CR LF or a lone CR (which only
  // another editor writes; logged once per file until it is saved, and Save
  // writes LF); a section line without "]" is skipped. A file holding a NUL
  // byte is kUnreadable.
  LoadResult Load(const std::string& path);

  // The value of `key` in `section`, both found without regard to ASCII case.
  // False when the section or the key is missing.
  bool GetValue(const std::string& section, const std::string& key, std::string* value) const;

  // Sets one value. The section is appended when missing; an existing key keeps
  // its place and its letters; a missing key is appended at the end of its
  // section. A null `value` only makes sure the section exists. Names are stored
  // as given: callers lower-case new names. Checks nothing (see IsSafeName).
  void SetValue(const std::string& section, const std::string& key, const char* value);

  // The whole document as file text: "[section]" lines and "key=value" lines,
  // in load order followed by what was added.
  std::string Text() const;

  // Writes Text() to `path` without ever leaving a truncated file behind: the
  // text goes to a temporary file in the same folder, which then replaces the
  // file by rename. A new file gets mode 0600; a replaced file keeps its owner
  // and its mode narrowed to 0600 at most, and a symbolic link at `path` keeps
  // pointing at the file. False when any step fails (the old file is then
  // unchanged).
  bool Save(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A section or key name that can be written without changing the meaning of the
// file: not empty, not starting with ";" or "#" (a comment), no "[", "]", "=",
// CR or LF.
bool IsSafeIniName(const std::string& name);
// A value that stays on its one line: no CR or LF.
bool IsSafeIniValue(const char* value);
// A safe value that also reads back exactly as written: SimpleIni drops
// blanks (space, tab) at either end of a value.
bool IniValueReadsBackAsWritten(const char* value);

// The section of a setting or list whose caller names no section.
inline constexpr char kIniDefaultSection[] = "base";

// ASCII lower case of `text` (other bytes unchanged).
std::string IniLowerCase(const std::string& text);
