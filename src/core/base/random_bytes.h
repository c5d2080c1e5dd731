// Random bytes from the kernel's generator (getrandom): for keys, session ids
// and names that another local user must not guess. Never the C library's
// rand(), whose sequence follows from its seed.
// Stateless: any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills `length` bytes at `buffer`. False only when the kernel's generator
// fails (the buffer is then not to be used). Blocks only while the kernel's
// pool is not yet initialised, early in boot.
bool random_bytes(void* buffer, size_t length);

// A random number in 0 .. 2^31 - 1 (fits an int and prints without a sign).
// Aborts when the kernel's generator fails: callers have no weaker fallback.
int32_t random_nonnegative_int();
