// The lock password as it is stored in [base] lockpsw: never the text
// itself, but "pbkdf2-sha256$<iterations>$<salt>$<key>" (base64 fields;
// PBKDF2-HMAC-SHA256 over 16 random salt bytes, a 32-byte key). The empty
// text stays empty: it means "no lock password". A stored value without the
// prefix is a plain password from an older version.
// Pure functions; any thread.
#pragma once

#include <string>

namespace lock_password {

constexpr const char* kPrefix = "pbkdf2-sha256$";
constexpr unsigned kIterations = 100000;

// The stored form of `text`; "" for "", and "" when no random salt could be
// had (the caller then stores nothing).
std::string Hash(const std::string& text, unsigned iterations = kIterations);

// Whether `text` is the password `stored` holds, compared in constant time.
// `legacy` (optional) is set when `stored` is a plain value, which the caller
// should store again hashed.
bool Verify(const std::string& stored, const std::string& text, bool* legacy = nullptr);

}  // namespace lock_password
