// The screen agent's command payloads, byte for byte (little-endian):
//   ENUM_SCREEN       request: none        reply: 1 byte, number of heads
//   GET_SCREEN_PARAM  request: 1 byte index reply: the 152-byte screen record
//   SELECT_SCREEN     request: 1 byte index reply: none
//   GET_FRAME         request: none        reply: the encoded frame (20-byte
//                     head, NAL units); 1 byte: no new frame; 2 bytes: the
//                     selected head changed size, or its display came back
//                     after it was gone: select again
//   INPUT             request: one input message reply: none
// Plain data; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorv {

struct SCREEN_RECORD {
  uint32_t index;
  char name[128];  // "unknown", NUL-terminated, rest zero
  int32_t left;
  int32_t top;
  int32_t right;        // left + width
  int32_t bottom;       // top + height
  uint32_t bits_pixel;  // 32
};

static_assert(sizeof(SCREEN_RECORD) == 152, "152-byte screen record");
static_assert(offsetof(SCREEN_RECORD, left) == 132, "bounds at 132");
static_assert(offsetof(SCREEN_RECORD, bits_pixel) == 148, "bits per pixel at 148");

constexpr const char* kScreenRecordName = "unknown";
constexpr uint32_t kScreenBitsPerPixel = 32;
constexpr uint32_t kFrameNone = 1;      // GET_FRAME reply length: no new frame
constexpr uint32_t kFrameReselect = 2;  // GET_FRAME reply length: the head changed size

// A connection whose display cannot be opened (no X server runs, or it ended)
// tries it again at most this often, so a display manager's restart costs a
// few seconds of blank frames and no busy loop of connection attempts.
constexpr uint64_t kDisplayRetryMs = 1000;

}  // namespace quorv
