#include "service/desktop/key_table.h"

#include <array>

namespace quorv {
namespace {

// KeySym values as X11 defines them (keysymdef.h, XF86keysym.h); portable
// code does not include the X headers.
constexpr uint32_t kBackSpace = 0xFF08, kTab = 0xFF09, kClear = 0xFF0B, kReturn = 0xFF0D;
constexpr uint32_t kHiraganaKatakana = 0xFF27, kEscape = 0xFF1B;
constexpr uint32_t kHome = 0xFF50, kLeft = 0xFF51, kPrior = 0xFF55, kNext = 0xFF56, kEnd = 0xFF57;
constexpr uint32_t kInsert = 0xFF63, kDelete = 0xFFFF;
constexpr uint32_t kKpMultiply = 0xFFAA, kKpEqual = 0xFFBD, kKp0 = 0xFFB0, kF1 = 0xFFBE;
constexpr uint32_t kShiftL = 0xFFE1, kShiftR = 0xFFE2, kControlL = 0xFFE3, kControlR = 0xFFE4;
constexpr uint32_t kCapsLock = 0xFFE5, kAltL = 0xFFE9, kAltR = 0xFFEA;
constexpr uint32_t kAudioLowerVolume = 0x1008FF11, kAudioMute = 0x1008FF12, kAudioRaiseVolume = 0x1008FF13;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  t[0x08] = kBackSpace;
  t[0x09] = kTab;
  t[0x0D] = kReturn;
  t[0x10] = t[0xA0] = kShiftL;
  t[0xA1] = kShiftR;
  t[0x11] = t[0xA2] = kControlL;
  t[0xA3] = kControlR;
  t[0x12] = t[0xA4] = kAltL;
  t[0xA5] = kAltR;
  t[0x14] = kCapsLock;
  t[0x1B] = kEscape;
  t[0x20] = ' ';
  t[0x21] = kPrior;
  t[0x22] = kNext;
  t[0x23] = kEnd;
  t[0x24] = kHome;
  for (int i = 0; i < 4; ++i) t[0x25 + i] = kLeft + i;  // Left, Up, Right, Down
  t[0x2D] = kInsert;
  t[0x2E] = kDelete;
  for (int i = 0; i < 10; ++i) t[0x30 + i] = '0' + i;
  for (int i = 0; i < 26; ++i) t[0x41 + i] = 'a' + i;
  for (int i = 0; i < 10; ++i) t[0x60 + i] = kKp0 + i;
  for (int i = 0; i < 6; ++i) t[0x6A + i] = kKpMultiply + i;  // * + , - . /
  for (int i = 0; i < 20; ++i) t[0x70 + i] = kF1 + i;
  t[0x92] = kKpEqual;
  t[0xAD] = kAudioMute;
  t[0xAE] = kAudioLowerVolume;
  t[0xAF] = kAudioRaiseVolume;
  t[0xBA] = ';';
  t[0xBB] = '=';
  t[0xBC] = ',';
  t[0xBD] = '-';
  t[0xBE] = '.';
  t[0xBF] = '/';
  t[0xC0] = '`';
  t[0xDB] = '[';
  t[0xDC] = '\\';
  t[0xDD] = ']';
  t[0xDE] = '\'';
  t[0xE2] = '<';
  t[0xE9] = kHiraganaKatakana;
  t[0xFE] = kClear;
  return t;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t KeySymForVirtualKey(uint8_t code) { return kTable[code]; }

}  // namespace quorv
