/*
 * Tests CMessageSeparation_T, which takes one received message, reads its head, and calls the
 * handler that the parser's static map assigns to the head's type. Each parser derives from the
 * template with a head type and a level count, supplies the map through GetSeparationMessageMap,
 * and calls SeparationMessage with data and size. The result is the handler's own answer, or false
 * when the head, a length or the type does not fit. Three kinds of head are covered: one-level
 * Velk heads matched on their low 24 type bits, two-level desktop heads matched on outer and inner
 * type, and file-transfer heads whose body length comes from the inner length.
 */
#include "core/message/message_separation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/buffer/buffer.h"

namespace {

// One recorded handler call: which handler ran and the exact body bytes it was given.
struct Call {
  std::string handler;
  std::string body;
};

// The length field is written exactly as given, not derived from the body, so cases can plant
// lengths that disagree with the real size.
std::string VelkMessage(uint32_t type_word, uint32_t length_field, const std::string& body) {
  _VELK_MSG_HEAD head{};
  head.type = type_word;
  head.length = length_field;
  std::string m(reinterpret_cast<const char*>(&head), sizeof(head));
  return m + body;
}

// A one-level parser over Velk heads; both handlers log through Record and return the shared
// answer.
class VelkParser : public CMessageSeparation_T<_VELK_MSG_HEAD, IBuffer*, 1> {
 public:
  std::vector<Call> calls;
  // Returned by every handler, so a test can check that SeparationMessage passes the handler's
  // answer back.
  bool answer = true;

  bool Dispatch(const std::string& m) { return SeparationMessage(m.data(), m.size(), nullptr); }

 protected:
  bool OnLogin(const void* body, unsigned long n, IBuffer*) { return Record("login", body, n); }
  // Virtual so that DerivedVelkParser can override it and the map entry reaches the override.
  virtual bool OnData(const void* body, unsigned long n, IBuffer*) { return Record("data", body, n); }

  const MapEntry* GetSeparationMessageMap(unsigned long& size) const override {
    static const MapEntry map[] = {
        Entry<&VelkParser::OnLogin>(0x10001),
        Entry<&VelkParser::OnData>(0x20002),
        End(),
    };
    // size is set to the size of one entry, not of the whole array; End() marks where the map
    // stops.
    size = sizeof(MapEntry);
    return map;
  }

  bool Record(const char* name, const void* body, unsigned long n) {
    calls.push_back({name, std::string(static_cast<const char*>(body), n)});
    return answer;
  }
};

// A subclass overriding a virtual handler: the map reaches the override.
class DerivedVelkParser : public VelkParser {
 protected:
  bool OnData(const void* body, unsigned long n, IBuffer*) override { return Record("derived-data", body, n); }
};

// Worked cases: 0xFF010001 keeps low 24 bits 0x010001 and reaches login. Length 22 with 4 body
// bytes gives body "ab" (22 − 20). Length 25 over a 23-byte message, length 4 under the 20-byte
// head, and a 19-byte message all fail with no call.
TEST(MessageSeparation, VelkHeadDispatchByLow24BitsAndLength) {
  struct Case {
    const char* what;
    std::string message;
    bool result;
    const char* handler;  // null: nothing called
    std::string body;
  } cases[] = {
      {"head only", VelkMessage(0x10001, 20, ""), true, "login", ""},
      {"body", VelkMessage(0x20002, 23, "abc"), true, "data", "abc"},
      {"high bits ignored", VelkMessage(0xFF010001, 21, "z"), true, "login", "z"},
      {"trailing bytes beyond the length", VelkMessage(0x20002, 22, "abcd"), true, "data", "ab"},
      {"unknown type", VelkMessage(0x30003, 20, ""), false, nullptr, ""},
      {"length beyond the message", VelkMessage(0x10001, 25, "abc"), false, nullptr, ""},
      {"length below the head", VelkMessage(0x10001, 4, "abc"), false, nullptr, ""},
      {"shorter than a head", VelkMessage(0x10001, 20, "").substr(0, 19), false, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VelkParser parser;
    EXPECT_EQ(parser.Dispatch(c.message), c.result);
    // A null handler in a case means no call may be recorded at all.
    if (!c.handler) {
      EXPECT_TRUE(parser.calls.empty());
      continue;
    }
    ASSERT_EQ(parser.calls.size(), 1u);
    EXPECT_EQ(parser.calls[0].handler, c.handler);
    EXPECT_EQ(parser.calls[0].body, c.body);
  }
}

TEST(MessageSeparation, HandlerAnswerAndVirtualHandlers) {
  VelkParser refusing;
  refusing.answer = false;
  // The handler runs once but answers false, and that false is what Dispatch returns.
  EXPECT_FALSE(refusing.Dispatch(VelkMessage(0x10001, 20, "")));
  EXPECT_EQ(refusing.calls.size(), 1u);

  DerivedVelkParser derived;
  EXPECT_TRUE(derived.Dispatch(VelkMessage(0x20002, 21, "q")));
  ASSERT_EQ(derived.calls.size(), 1u);
  EXPECT_EQ(derived.calls[0].handler, "derived-data");

  // Null data with a nonzero size is refused and calls nothing.
  EXPECT_FALSE(derived.SeparationMessage(nullptr, 40, nullptr));
}

// No map is supplied, so even a well-formed message is not dispatched.
class NoMapParser : public CMessageSeparation_T<_VELK_MSG_HEAD, IBuffer*, 1> {};

TEST(MessageSeparation, NoMapDispatchesNothing) {
  NoMapParser parser;
  std::string m = VelkMessage(1, 20, "");
  EXPECT_FALSE(parser.SeparationMessage(m.data(), m.size(), nullptr));
}

// Two-level heads: desktop messages.
std::string DesktopMessage(uint8_t type, uint32_t length, const std::string& rest) {
  // The length counts only what follows the head. The nested cases show this head takes 8 bytes:
  // an outer length of 10 covers an inner head plus "xy".
  _MESSAGE_HEADER head{};
  head.type = type;
  head.length = length;
  return std::string(reinterpret_cast<const char*>(&head), sizeof(head)) + rest;
}

// Two levels: an entry may name an outer type and an inner type read from a second head inside the
// body.
class DesktopParser : public CMessageSeparation_T<_MESSAGE_HEADER, IBuffer*, 2> {
 public:
  std::vector<Call> calls;
  bool Dispatch(const std::string& m) { return SeparationMessage(m.data(), m.size(), nullptr); }

 protected:
  bool OnKey(const void* b, unsigned long n, IBuffer*) { return Record("key", b, n); }
  bool OnFrameReq(const void* b, unsigned long n, IBuffer*) { return Record("frame", b, n); }
  bool OnAnyF2(const void* b, unsigned long n, IBuffer*) { return Record("f2", b, n); }
  bool Record(const char* name, const void* b, unsigned long n) {
    calls.push_back({name, std::string(static_cast<const char*>(b), n)});
    return true;
  }
  // Outer type 0xF2 has two entries: one that also needs inner type 0x14, and an outer-only one
  // that takes any other sub-type.
  const MapEntry* GetSeparationMessageMap(unsigned long& size) const override {
    static const MapEntry map[] = {
        Entry<&DesktopParser::OnKey>(0x01),
        Entry<&DesktopParser::OnFrameReq>(0xF2, 0x14),
        Entry<&DesktopParser::OnAnyF2>(0xF2),
        End(),
    };
    size = sizeof(MapEntry);
    return map;
  }
};

// Worked cases: outer 0xF2 with inner 0x15 finds no two-type entry and falls to OnAnyF2, whose
// body still includes the inner head. An outer length of 4 leaves no room for a second 8-byte
// head, so OnAnyF2 gets "abcd". An inner length of 0xFFFFFFF9 is chosen so that adding the 8-byte
// head in 32 bits wraps to 1; it must still be refused.
TEST(MessageSeparation, DesktopHeadsMatchOuterAndInnerType) {
  struct Case {
    const char* what;
    std::string message;
    bool result;
    const char* handler;
    std::string body;
  } cases[] = {
      {"one level", DesktopMessage(0x01, 3, "abc"), true, "key", "abc"},
      {"empty", DesktopMessage(0x01, 0, ""), true, "key", ""},
      {"nested", DesktopMessage(0xF2, 10, DesktopMessage(0x14, 2, "xy")), true, "frame", "xy"},
      {"nested, empty inner body", DesktopMessage(0xF2, 8, DesktopMessage(0x14, 0, "")), true, "frame", ""},
      {"other sub-type falls to the outer entry", DesktopMessage(0xF2, 10, DesktopMessage(0x15, 2, "xy")), true, "f2",
       DesktopMessage(0x15, 2, "xy")},
      {"outer type alone: no second head to compare", DesktopMessage(0xF2, 4, "abcd"), true, "f2", "abcd"},
      {"inner length beyond the message", DesktopMessage(0xF2, 10, DesktopMessage(0x14, 3, "xy")), false, nullptr, ""},
      {"inner length near 2^32", DesktopMessage(0xF2, 10, DesktopMessage(0x14, 0xFFFFFFF9u, "xy")), false, nullptr, ""},
      {"outer length beyond the message", DesktopMessage(0x01, 4, "abc"), false, nullptr, ""},
      {"unknown type", DesktopMessage(0x77, 0, ""), false, nullptr, ""},
      {"shorter than a head", std::string("\0\0\0", 3), false, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopParser parser;
    EXPECT_EQ(parser.Dispatch(c.message), c.result);
    if (!c.handler) {
      EXPECT_TRUE(parser.calls.empty());
      continue;
    }
    ASSERT_EQ(parser.calls.size(), 1u);
    EXPECT_EQ(parser.calls[0].handler, c.handler);
    EXPECT_EQ(parser.calls[0].body, c.body);
  }
}

// File-transfer heads: the id byte at offset 12, the body length from the
// inner length (which counts the two 4-byte ids).
std::string FileMessage(uint8_t id, uint32_t inner_length, const std::string& body) {
  // outer_length is set to 16 + body while inner_length is left to the caller. The 23-byte "short"
  // case shows the whole head is 24 bytes.
  _FILEMGR_MSG_HEAD head{};
  head.outer_type = quorv::kFileMsgOuterType;
  head.outer_length = static_cast<uint32_t>(16 + body.size());
  head.inner_length = inner_length;
  head.id = id;
  head.receiver_id = 5;
  head.sender_id = 6;
  return std::string(reinterpret_cast<const char*>(&head), sizeof(head)) + body;
}

class FileParser : public CMessageSeparation_T<_FILEMGR_MSG_HEAD, IBuffer*, 2> {
 public:
  std::vector<Call> calls;
  bool Dispatch(const std::string& m) { return SeparationMessage(m.data(), m.size(), nullptr); }

 protected:
  bool OnEnum(const void* b, unsigned long n, IBuffer*) {
    calls.push_back({"enum", std::string(static_cast<const char*>(b), n)});
    return true;
  }
  const MapEntry* GetSeparationMessageMap(unsigned long& size) const override {
    static const MapEntry map[] = {Entry<&FileParser::OnEnum>(0x01), End()};
    size = sizeof(MapEntry);
    return map;
  }
};

// With the ids counted, the body is inner_length − 8. So 12 gives "path" and 8 gives no body.
// Seven is below the ids, 13 runs past the 4 body bytes, and id 0x03 has no map entry; all three
// fail.
TEST(MessageSeparation, FileHeadsUseTheInnerLength) {
  struct Case {
    const char* what;
    std::string message;
    bool result;
    std::string body;
  } cases[] = {
      {"body", FileMessage(0x01, 8 + 4, "path"), true, "path"},
      {"no body", FileMessage(0x01, 8, ""), true, ""},
      {"inner length below the ids", FileMessage(0x01, 7, "path"), false, ""},
      {"inner length beyond the message", FileMessage(0x01, 8 + 5, "path"), false, ""},
      {"other id", FileMessage(0x03, 8, ""), false, ""},
      {"short", FileMessage(0x01, 8, "").substr(0, 23), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileParser parser;
    EXPECT_EQ(parser.Dispatch(c.message), c.result);
    // Exactly one call on success and none on failure.
    ASSERT_EQ(parser.calls.size(), c.result ? 1u : 0u);
    if (c.result) {
      EXPECT_EQ(parser.calls[0].body, c.body);
    }
  }
}

}  // namespace
