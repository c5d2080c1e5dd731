/*
 * Tests reference-counted memory buffers: capacity against used size, zero-sized buffers, copying
 * bytes into new buffers, and handing out references. It also covers reallocation, an allocator's
 * size limit and swapping user data. Finally it checks view buffers that point into another buffer
 * and keep it alive.
 */
#include "core/buffer/mem_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/buffer/mem_alloctor.h"
#include "core/buffer/store_buffer.h"

namespace {

// Reads up to the used size, not the capacity.
std::string bytes(IBuffer* b) { return std::string(b->GetPointer(), b->GetSize()); }

TEST(MemBuffer, CreateBufferGivesCapacityAndEmptySize) {
  CRefObj<IBuffer> b = g_pMemAlloctor->CreateBuffer(64);
  ASSERT_TRUE(b);
  EXPECT_EQ(64u, b->GetBufferSize());
  EXPECT_EQ(64u, b->GetActualSize());
  EXPECT_EQ(0u, b->GetSize());
  EXPECT_EQ(64u, b->GetFreeSize());
  EXPECT_EQ(g_pMemAlloctor.get(), b->GetCurAlloctor().get());

  CRefObj<IBuffer> empty = g_pMemAlloctor->CreateBuffer(0);
  ASSERT_TRUE(empty);
  // A zero-capacity buffer has no memory, so its pointer is null.
  EXPECT_EQ(nullptr, empty->GetPointer());
  EXPECT_EQ(0u, empty->GetBufferSize());
  CRefObj<IBuffer> copy0 = cpy2buf("", 0);
  ASSERT_TRUE(copy0);
  EXPECT_EQ(0u, copy0->GetBufferSize());
  EXPECT_EQ(0u, copy0->GetSize());
}

TEST(MemBuffer, Cpy2bufCopiesAndRefusesNullAllocator) {
  CRefObj<IBuffer> b = cpy2buf("hello", 5);
  ASSERT_TRUE(b);
  EXPECT_EQ("hello", bytes(b));
  EXPECT_FALSE(cpy2buf(nullptr, "hello", 5));
}

TEST(MemBuffer, GetFreeBufferHandsOutOwnReference) {
  IBuffer* raw = reinterpret_cast<IBuffer*>(0x1);
  EXPECT_FALSE(g_pMemAlloctor->GetFreeBuffer(static_cast<IBuffer**>(nullptr), 8));
  ASSERT_TRUE(g_pMemAlloctor->GetFreeBuffer(&raw, 8));
  CRefObj<IBuffer> b;
  b.Attach(raw);
  EXPECT_EQ(8u, b->GetBufferSize());
  // Attach adopts the handed-out reference without adding one, so a single AddRef brings the count
  // to 2; the Release below undoes it.
  EXPECT_EQ(2, b->AddRef());  // exactly one reference was handed out
  b->Release();
}

TEST(MemBuffer, ReallocKeepsBytesAndClampsSizeOnShrink) {
  CRefObj<IBuffer> b = cpy2buf("0123456789", 10);
  ASSERT_TRUE(b->Realloc(100));
  EXPECT_EQ(100u, b->GetBufferSize());
  EXPECT_EQ("0123456789", bytes(b));
  // Shrinking below the used size of 10 cuts the size to the new capacity 4, leaving no free room.
  ASSERT_TRUE(b->Realloc(4));
  EXPECT_EQ(4u, b->GetBufferSize());
  EXPECT_EQ(4u, b->GetSize());
  EXPECT_EQ(0u, b->GetFreeSize());
  EXPECT_EQ("0123", bytes(b));
  // Realloc(0) answers null and leaves size and capacity both 0.
  EXPECT_EQ(nullptr, b->Realloc(0));
  EXPECT_EQ(0u, b->GetSize());
  EXPECT_EQ(0u, b->GetBufferSize());
}

TEST(MemBuffer, AllocatorLimitClampsCapacity) {
  CRefObj<IMemAlloctor> small(new CMemAlloctorEx<CMemBuffer>(16));
  EXPECT_EQ(16u, small->CreateBuffer(1000)->GetBufferSize());
  // A copy that does not fit the limit is refused rather than cut.
  EXPECT_FALSE(cpy2buf(small, std::string(17, 'x').data(), 17));
}

TEST(MemBuffer, UserDataAnswersPrevious) {
  CRefObj<IBuffer> b = g_pMemAlloctor->CreateBuffer(1);
  int a = 0, c = 0;
  EXPECT_EQ(nullptr, b->SetUserData(&a));
  EXPECT_EQ(&a, b->SetUserData(&c));
  EXPECT_EQ(&c, b->GetUserData());
}

TEST(StoreBuffer, ViewsShareBytesAndKeepOwnerAlive) {
  CStoreBuffer_T<CRefObj<IBuffer>>* v1;
  CRefObj<IBuffer> view1, view2;
  {
    // The owner's own reference ends at the closing brace. The views still read "body" and "tail"
    // afterwards because each holds a reference to it.
    CRefObj<IBuffer> owner = cpy2buf("headbodytail", 12);
    v1 = new CStoreBuffer_T<CRefObj<IBuffer>>(owner, owner->GetPointer() + 4, 4);
    view1 = v1;
    view2 = new CStoreBuffer2_T<IBuffer>(owner, owner->GetPointer() + 8, 4);
  }
  EXPECT_EQ("body", bytes(view1));
  EXPECT_EQ("tail", bytes(view2));
  // SetSize answers the size it actually set; 2 fits within the view's capacity of 4.
  EXPECT_EQ(2u, view1->SetSize(2));
  EXPECT_EQ(4u, view1->SetSize(100));  // above the capacity: the capacity
  // Views have no allocator and cannot take new memory: Realloc and Reset answer null, and the
  // capacity stays 4.
  EXPECT_FALSE(view1->GetCurAlloctor());
  EXPECT_EQ(nullptr, view1->Realloc(64));
  EXPECT_EQ(nullptr, view2->Reset(nullptr, 0));
  EXPECT_EQ(4u, view2->GetBufferSize());
}

}  // namespace
