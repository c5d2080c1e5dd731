/*
 * Tests the message builders VelkMsgPackage and MsgPackage. Each places a head and a fixed body
 * type in an IBuffer, either fresh from an allocator or appended to an existing buffer. The head's
 * length field is kept in step as Write appends bytes or Seekto moves the end of the fixed part.
 * Head(), Body() and Buffer() expose the pieces. Without an allocator or buffer, the builder has
 * no head and writes nothing.
 */
#include "core/message/msg_package.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/buffer/mem_alloctor.h"
#include "core/mux/multiplex_header.h"

namespace {

#pragma pack(push, 1)
// Packed to 16 bytes, so a Velk head plus this body makes 36 bytes.
struct LoginBody {
  uint32_t id;
  char name[12];
};
#pragma pack(pop)

std::string Bytes(IBuffer* b) { return std::string(b->GetPointer(), b->GetSize()); }

TEST(VelkMsgPackage, BuildsHeadWithPackedTypeWordAndValue) {
  // A char body makes 20 + 1 = 21 bytes, and the given value 0x1040 lands in the head's value
  // field.
  VelkMsgPackage<char> msg(g_pMemAlloctor.get(), 0x10020, 0, 0, 0x1040);
  ASSERT_NE(msg.Head(), nullptr);
  EXPECT_EQ(msg.Buffer()->GetSize(), 21u);
  EXPECT_EQ(msg.Head()->type, 0x00010020u);
  EXPECT_EQ(msg.Head()->value, 0x1040u);
  EXPECT_EQ(msg.Head()->length, 21u);
  EXPECT_EQ(msg.Head()->word0, 0u);
  EXPECT_EQ(msg.Head()->word16, 0u);
  EXPECT_EQ(*msg.Body(), 0);

  // Seekto(0) cuts back to the bare head and returns the used size, 20. Write returns the new used
  // size, 30, and the length follows it.
  EXPECT_EQ(msg.Seekto(0), 20u);
  EXPECT_EQ(msg.Write("0123456789", 10), 30u);
  EXPECT_EQ(msg.Head()->length, 30u);
  EXPECT_EQ(Bytes(msg.Buffer()).substr(20), "0123456789");

  // The two 4-bit values land in bits 24-27 and 28-31; the type keeps 24 bits.
  VelkMsgPackage<void> packed(g_pMemAlloctor.get(), 0xAB123456, 0x15, 0x3, 7);
  EXPECT_EQ(packed.Head()->type, 0x35123456u);
  EXPECT_EQ(packed.Head()->length, 20u);
}

TEST(VelkMsgPackage, AppendedMessageCountsOnlyItselfAcrossReallocation) {
  CRefObj<IBuffer> buffer = g_pMemAlloctor->GetFreeBuffer(4);
  std::memcpy(buffer->GetPointer(), "abcd", 4);
  buffer->SetSize(4);

  // Appended after "abcd": the buffer holds 4 + 36 bytes, but the head's length counts only the
  // message's own 36.
  VelkMsgPackage<LoginBody> msg(buffer.get(), 0x20, 0, 0, 0x1040);
  ASSERT_NE(msg.Head(), nullptr);
  EXPECT_EQ(buffer->GetSize(), 4u + 36u);
  EXPECT_EQ(msg.Head()->length, 36u);
  msg.Body()->id = 99;
  std::string payload(5000, 'x');  // forces the buffer to move
  // After the 5000-byte write moves the buffer, Head() and Body() still find the message, since id
  // reads back 99, and the prefix is kept.
  EXPECT_EQ(msg.Write(payload.data(), payload.size()), 4u + 36u + 5000u);
  EXPECT_EQ(msg.Head()->length, 36u + 5000u);
  EXPECT_EQ(msg.Body()->id, 99u);
  EXPECT_EQ(Bytes(buffer.get()).substr(0, 4), "abcd");
}

TEST(MsgPackage, BuildsZeroedHeadAndFixedBody) {
  // MsgPackage fills nothing but the type (low 24 bits, 0x7000123 → 0x123) and the length; value
  // and body start zeroed.
  MsgPackage<_VELK_MSG_HEAD, LoginBody> msg(g_pMemAlloctor.get(), 0x7000123);
  ASSERT_NE(msg.Head(), nullptr);
  EXPECT_EQ(msg.Head()->type, 0x000123u);  // only the low 24 bits
  EXPECT_EQ(msg.Head()->value, 0u);
  EXPECT_EQ(msg.Head()->length, 36u);
  EXPECT_EQ(msg.Body()->id, 0u);
  EXPECT_EQ(msg.Write("xy", 2), 38u);
  EXPECT_EQ(msg.Head()->length, 38u);
}

TEST(MsgPackage, MultiplexHeaderLengthCountsBodyOnly) {
  // For a multiplex header, the length field counts body bytes only: "hello" sets it to 5, while
  // Write returns 12 + 5 = 17 used bytes.
  MsgPackage<_MULTIPLEX_HEADER> frame(g_pMemAlloctor.get(), quorv::kMultiplexFlagData);
  ASSERT_NE(frame.Head(), nullptr);
  EXPECT_EQ(frame.Head()->flag, 3u);
  EXPECT_EQ(frame.Head()->header_length, 12u);
  EXPECT_EQ(frame.Head()->length, 0u);
  EXPECT_EQ(frame.Head()->dst_id, 0u);
  EXPECT_EQ(frame.Head()->src_id, 0u);
  EXPECT_EQ(frame.Write("hello", 5), 17u);
  EXPECT_EQ(frame.Head()->length, 5u);
}

// MsgPackage::Seekto returns bool and accepts an offset reaching the full capacity of 28 bytes.
// VelkMsgPackage::Seekto returns the used size and refuses that same offset of 8, leaving 28 as it
// was, while 7 gives 27.
TEST(MsgPackage, SeekToTheCapacityIsAcceptedOnlyByMsgPackage) {
  // Both buffers have capacity 20 + 8.
  MsgPackage<_VELK_MSG_HEAD, uint64_t> plain(g_pMemAlloctor.get(), 1);
  ASSERT_EQ(plain.Buffer()->GetBufferSize(), 28u);
  EXPECT_TRUE(plain.Seekto(8));
  EXPECT_EQ(plain.Head()->length, 28u);
  EXPECT_FALSE(plain.Seekto(9));
  EXPECT_TRUE(plain.Seekto(3));
  EXPECT_EQ(plain.Head()->length, 23u);

  VelkMsgPackage<uint64_t> velk(g_pMemAlloctor.get(), 1, 0, 0, 0x1040);
  ASSERT_EQ(velk.Buffer()->GetBufferSize(), 28u);
  EXPECT_EQ(velk.Seekto(8), 28u);  // refused: used size unchanged
  EXPECT_EQ(velk.Seekto(7), 27u);
  EXPECT_EQ(velk.Head()->length, 27u);
}

TEST(MsgPackage, NoAllocatorGivesAnInertBuilder) {
  // A null allocator or null buffer gives a builder with no head; Write then returns 0.
  MsgPackage<_VELK_MSG_HEAD> none(nullptr, 1);
  EXPECT_EQ(none.Head(), nullptr);
  EXPECT_EQ(none.Write("x", 1), 0u);
  VelkMsgPackage<void> velk(static_cast<IBuffer*>(nullptr), 1, 0, 0, 0);
  EXPECT_EQ(velk.Head(), nullptr);
  EXPECT_EQ(velk.Write("x", 1), 0u);
}

}  // namespace
