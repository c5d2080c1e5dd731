/*
 * getrandom is called until the buffer is full. The random number takes 32 bits from it and masks
 * them down to 31.
 */
#include "core/base/random_bytes.h"

#include <errno.h>
#include <sys/random.h>

#include <cstdlib>

bool random_bytes(void* buffer, size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // getrandom may return fewer bytes than asked for, so the loop moves past what was filled and
    // asks for the rest.
    ssize_t n = ::getrandom(out, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int32_t random_nonnegative_int() {
  uint32_t value = 0;
  if (!random_bytes(&value, sizeof value)) std::abort();
  // Clearing the top bit keeps the result non-negative: 0xFFFFFFFF becomes 0x7FFFFFFF.
  return static_cast<int32_t>(value & 0x7fffffffu);
}
