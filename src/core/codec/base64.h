// Base64 of RFC 4648 (alphabet A-Z a-z 0-9 + /, padding "="), without line breaks.
// Free functions without shared state: any thread may call them.
#pragma once

// Writes the encoding of `in_len` bytes, at most `out_len` characters (4 per started
// group of 3 bytes, the last group padded with "="); a NUL follows when room is left.
void base64_encode(const char* in, unsigned long in_len, char* out, unsigned long out_len);

// On entry *out_len is the room in `out`, on return the number of bytes written
// (bytes beyond the room are dropped). True only when the whole input is well-formed
// Base64: a multiple of 4 characters with padding only at its end. On false the bytes
// decoded before the fault are written and counted.
bool base64_decode(const char* in, unsigned long in_len, char* out, unsigned long* out_len);
