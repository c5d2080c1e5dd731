// The configuration store: the one INI file of the service's settings, read and
// written through IConfigManagerRaw. Nothing is cached: every read loads the
// whole file, every write loads, changes and saves it.
// Thread-safe: every call is one step under the file's process-wide lock
// (config_file_lock.h), shared with every other writer of the same file.
#pragma once

#include <memory>
#include <string>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/base/reference_ex.h"

class IConfigManagerRaw {
 public:
  virtual ~IConfigManagerRaw() {}
  virtual long AddRef() = 0;
  virtual long Release() = 0;
  // The shared counter for weak references (WeakRefObj), or null.
  virtual CRefObj<IReferenceCounter> RefCounter() = 0;

  // Reads one value. Sections and keys compare without regard to case; a null
  // or empty section means "base". On entry *length is the capacity of buffer.
  //  - true: the value's characters are at the start of buffer, with no
  //    terminating zero; a missing key or empty value copies nothing.
  //  - false, value too long: *length now holds the value's length.
  //  - false otherwise (no file, unreadable file, null or empty key, null
  //    length): buffer and *length untouched.
  // Callers that need a terminated text zero-fill their buffer and offer a
  // capacity one byte below its size.
  virtual bool get_value(const char* section, const char* key, char* buffer, int* length) = 0;

  // Writes one value: a missing section is appended, a missing key is appended
  // to its section, both in lower case; an existing key keeps its place and its
  // letters. A null value only creates the section. False when the key is null
  // or empty, a name holds "[", "]", "=", CR or LF, the value holds CR or LF,
  // an existing file cannot be read, or the file cannot be saved; the file is
  // then unchanged. A new file gets mode 0600; a rewritten one keeps its mode.
  virtual bool set_value(const char* section, const char* key, const char* value) = 0;
};

class ConfigManagerRaw2 : public IConfigManagerRaw, public ReferenceEx {
 public:
  // A new store for `path` with the caller's first reference; null for an
  // empty path. The file is not touched.
  static CRefObj<ConfigManagerRaw2> create(const std::string& path);

  explicit ConfigManagerRaw2(const std::string& path);

  // Makes `path` the file of this store; true.
  bool initialize(const std::string& path);

  long AddRef() override { return ReferenceEx::AddRef(); }
  long Release() override { return ReferenceEx::Release(); }
  CRefObj<IReferenceCounter> RefCounter() override { return ReferenceEx::RefCounter(); }

  bool get_value(const char* section, const char* key, char* buffer, int* length) override;
  bool set_value(const char* section, const char* key, const char* value) override;

 private:
  // The path and the lock of the file, replaced together by initialize.
  struct File {
    std::string path;
    std::shared_ptr<CMutexLock> lock;  // the file's process-wide lock
  };
  File CurrentFile();

  CMutexLock m_lock;  // guards m_file (taken briefly, never with a file lock held)
  File m_file;
};
