// ScreenCapturer: the heads (monitors) of the host's desktop and snapshots
// of one head as 32-bit pixels, bytes (alpha, red, green, blue), bottom row
// first, rows of width * 4 bytes with no gap.
// A capturer belongs to the thread that opened it: every call, and its
// destruction, happen on that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/display_error.h"

namespace quorv::platform {

// A head's rectangle in desktop coordinates.
struct ScreenHead {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;

  // The desktop's heads as the display reports them now, in its order; one
  // head covering the whole desktop when it reports none.
  virtual std::vector<ScreenHead> Heads() = 0;
  // Captures `head` (which must lie within the desktop) into `out`, which
  // holds head.width * 4 * head.height bytes. False when the rectangle does
  // not fit the desktop as it is now or the display refuses.
  virtual bool Capture(const ScreenHead& head, uint8_t* out) = 0;
  // True once the display went away (its server ended), which it checks
  // first. A lost capturer never reaches the display again: Heads() answers
  // none and Capture() false. Replace it with a new one when the display is
  // back.
  virtual bool Lost() const { return false; }
};

// Opens a capturer on the display `display` (empty: $DISPLAY) for the
// calling thread; null, with the reason in *error when given, when the display
// cannot be opened or its server is not one this process trusts.
std::unique_ptr<ScreenCapturer> OpenScreenCapturer(const std::string& display, DisplayError* error = nullptr);

}  // namespace quorv::platform
