// Message-map dispatch: CMessageSeparation_T matches a whole message against
// the static map of the class that derives from it and calls the member
// function registered for the message's type.
//
// A map is a static array of MapEntry ended by End(); Entry() takes member
// functions of the deriving class, virtual ones included:
//
//   const COnlineHandler::MapEntry COnlineHandler::s_map[] = {
//       Entry<&COnlineHandler::OnLogin>(0x10001),
//       End(),
//   };
//   const MapEntry* GetSeparationMessageMap(unsigned long& size) const override {
//     size = sizeof(MapEntry);
//     return s_map;
//   }
//
// Heads: _VELK_MSG_HEAD (key: low 24 bits of the type word, body: total length
// - 20), _MESSAGE_HEADER (key: type byte of the i-th 8-byte head, body length:
// the last matched head's length) and _FILEMGR_MSG_HEAD (key: the id byte of
// the i-th 24-byte head, body length: its inner length - 8). Every length read
// from a message is checked against the message's size before it is used.
// Dispatch keeps no state; it runs on the caller's thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/message/msg_head.h"
#include "core/wire_constants.h"

// Where a head keeps its key and the length of what follows the matched heads.
template <class HEADER>
struct SeparationHeadTraits;

template <>
struct SeparationHeadTraits<_VELK_MSG_HEAD> {
  static constexpr unsigned long kHeadSize = quorv::kVelkMsgHeadSize;
  static uint32_t Key(const unsigned char* head) {
    uint32_t type;
    std::memcpy(&type, head + 12, 4);
    return type & quorv::kVelkMsgTypeMask;
  }
  // Body length behind the head; false when the head's total length is below
  // the head itself.
  static bool BodyLength(const unsigned char* head, uint64_t& length) {
    uint32_t total;
    std::memcpy(&total, head + 8, 4);
    if (total < kHeadSize) return false;
    length = total - kHeadSize;
    return true;
  }
};

template <>
struct SeparationHeadTraits<_MESSAGE_HEADER> {
  static constexpr unsigned long kHeadSize = quorv::kPluginMsgHeadSize;
  static uint32_t Key(const unsigned char* head) { return head[4]; }
  static bool BodyLength(const unsigned char* head, uint64_t& length) {
    uint32_t n;
    std::memcpy(&n, head, 4);
    length = n;
    return true;
  }
};

template <>
struct SeparationHeadTraits<_FILEMGR_MSG_HEAD> {
  static constexpr unsigned long kHeadSize = quorv::kFileMsgHeadSize;
  static uint32_t Key(const unsigned char* head) { return head[12]; }
  // The inner length counts the two ids (8 bytes) and the body.
  static bool BodyLength(const unsigned char* head, uint64_t& length) {
    uint32_t inner;
    std::memcpy(&inner, head + 8, 4);
    if (inner < 8) return false;
    length = inner - 8;
    return true;
  }
};

namespace separation_detail {
template <class M>
struct MemberOf;
template <class C, class R, class... A>
struct MemberOf<R (C::*)(A...)> {
  using Class = C;
};
}  // namespace separation_detail

template <class HEADER, class ARG, int N, class SIZE = unsigned long, class RESULT = bool>
class CMessageSeparation_T {
  static_assert(N >= 1, "at least one key per entry");

 public:
  // Calls one member function of the deriving class on `self`. Entries hold
  // such a caller rather than a converted member pointer, so the call needs
  // no this-adjustment through a base-class member pointer.
  using Handler = RESULT (*)(CMessageSeparation_T* self, const void* body, SIZE body_length, ARG arg);

  struct MapEntry {
    uint32_t keys[N];
    uint32_t key_count;  // 1 to N
    Handler handler;     // null ends the map
  };

  virtual ~CMessageSeparation_T() = default;

  // Matches the message against the map; true when a handler ran and answered true.
  RESULT SeparationMessage(const void* message, SIZE size, ARG arg) {
    using Traits = SeparationHeadTraits<HEADER>;
    if (!message || size < Traits::kHeadSize) return RESULT();
    unsigned long stride = 0;
    const MapEntry* map = GetSeparationMessageMap(stride);
    if (!map || stride < sizeof(MapEntry)) return RESULT();
    const unsigned char* bytes = static_cast<const unsigned char*>(message);
    for (int index = 0;; ++index) {
      const MapEntry& entry = EntryAt(map, stride, index);
      if (!entry.handler) return RESULT();
      if (entry.key_count < 1 || entry.key_count > static_cast<uint32_t>(N)) return RESULT();
      if (!Matches(entry, bytes, size)) continue;
      const unsigned long heads = Traits::kHeadSize * entry.key_count;
      uint64_t body_length = 0;
      if (!Traits::BodyLength(bytes + heads - Traits::kHeadSize, body_length)) return RESULT();
      if (body_length > static_cast<uint64_t>(size) - heads) return RESULT();
      return OnSeparationMessage(index, bytes + heads, static_cast<SIZE>(body_length), arg);
    }
  }

 protected:
  // A map entry for member function M of the deriving class (virtual ones
  // included): Entry<&CMyHandler::OnLogin>(0x10001), or with an outer and an
  // inner key, Entry<&CMyParser::OnKey>(0xF2, 0x14).
  template <auto M>
  static MapEntry Entry(uint32_t key) {
    MapEntry entry{};
    entry.keys[0] = key;
    entry.key_count = 1;
    entry.handler = &InvokeEntry<M>;
    return entry;
  }
  template <auto M, int K = N, class = std::enable_if_t<(K >= 2)>>
  static MapEntry Entry(uint32_t outer, uint32_t inner) {
    MapEntry entry{};
    entry.keys[0] = outer;
    entry.keys[1] = inner;
    entry.key_count = 2;
    entry.handler = &InvokeEntry<M>;
    return entry;
  }
  static MapEntry End() { return MapEntry{}; }

  // The class's map and the size of one entry; default: no map.
  virtual const MapEntry* GetSeparationMessageMap(unsigned long& entry_size) const {
    entry_size = 0;
    return nullptr;
  }

  // Calls the handler of map entry `index`; false when there is no such entry.
  virtual RESULT OnSeparationMessage(int index, const void* body, SIZE body_length, ARG arg) {
    unsigned long stride = 0;
    const MapEntry* map = GetSeparationMessageMap(stride);
    if (!map || index < 0 || stride < sizeof(MapEntry)) return RESULT();
    const MapEntry& entry = EntryAt(map, stride, index);
    if (!entry.handler) return RESULT();
    return entry.handler(this, body, body_length, arg);
  }

 private:
  template <auto M>
  static RESULT InvokeEntry(CMessageSeparation_T* self, const void* body, SIZE body_length, ARG arg) {
    using D = typename separation_detail::MemberOf<decltype(M)>::Class;
    return (static_cast<D*>(self)->*M)(body, body_length, arg);
  }

  static const MapEntry& EntryAt(const MapEntry* map, unsigned long stride, int index) {
    return *reinterpret_cast<const MapEntry*>(reinterpret_cast<const char*>(map) + stride * index);
  }

  // Key i is compared with the key of the i-th consecutive head, which must
  // lie within the message.
  static bool Matches(const MapEntry& entry, const unsigned char* bytes, SIZE size) {
    using Traits = SeparationHeadTraits<HEADER>;
    for (uint32_t i = 0; i < entry.key_count; ++i) {
      if (Traits::kHeadSize * (i + 1) > size) return false;
      if (Traits::Key(bytes + Traits::kHeadSize * i) != entry.keys[i]) return false;
    }
    return true;
  }
};
