/*
 * Shared Output: copies the pending answer into a new buffer and detaches the caller's reference,
 * clearing pending only on success.
 */
#include "vpn/answer/frame_filter.h"

#include "core/buffer/mem_alloctor.h"

bool IFrameFilter::HandOut(const uint8_t* answer, size_t size, bool& pending, IBuffer** out) {
  if (!pending || !out) return false;
  CRefObj<IBuffer> copy = cpy2buf(answer, size);
  if (!copy) return false;
  *out = copy.Detach();
  pending = false;
  return true;
}
