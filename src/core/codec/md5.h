// MD5 message digest (RFC 1321): the incremental computation and two helpers
// that answer the digest of a text as lower-case hexadecimal.
// Free functions without shared state: any thread may call them.
#pragma once

#include <cstdint>
#include <string>

// State of one MD5 computation.
struct md5_state_s {
  uint32_t count[2];      // message length in bits, low word first
  uint32_t abcd[4];       // chaining words
  unsigned char buf[64];  // block being gathered
};

void md5_init_(md5_state_s* state);
// Adds `length` bytes; a length of 0 or below is ignored.
void md5_append(md5_state_s* state, const unsigned char* data, int length);
void md5_finish_(md5_state_s* state, unsigned char digest[16]);

// Digest of the text's bytes up to its NUL as 32 lower-case hexadecimal digits.
std::string md5_encode2(const char* text);
// The same digits as a NUL-terminated text from array new; the caller frees it with delete[].
char* md5_encode(const char* text);
