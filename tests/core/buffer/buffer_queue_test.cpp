#include "core/buffer/buffer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"

namespace {

std::string text(const CRefObj<IBuffer>& b) { return b ? std::string(b->GetPointer(), b->GetSize()) : "<null>"; }
CRefObj<IBuffer> buf(const std::string& s) { return cpy2buf(s.data(), s.size()); }

TEST(BufferQueue, PopsInPiecesNeverJoiningBuffers) {
  CBufferQueueEx q;
  ASSERT_TRUE(q.PushBuffer(buf("0123456789")));
  ASSERT_TRUE(q.PushBuffer(buf("ab")));
  EXPECT_EQ("0123", text(q.PopFrontBuffer(4, 0)));
  EXPECT_EQ("4567", text(q.PopFrontBuffer(4, 0)));
  EXPECT_EQ("89", text(q.PopFrontBuffer(4, 0)));
  EXPECT_EQ("ab", text(q.PopFrontBuffer(4, 0)));
  EXPECT_FALSE(q.PopFrontBuffer(4, 0));
  EXPECT_FALSE(q.PopFrontBuffer(4, 5));
}

TEST(BufferQueue, PushCopiesTheBytes) {
  CBufferQueueEx q;
  CRefObj<IBuffer> b = buf("abc");
  ASSERT_TRUE(q.PushBuffer(b));
  b->GetPointer()[0] = 'X';
  EXPECT_EQ("abc", text(q.PopFrontBuffer(100, 0)));
}

TEST(BufferQueue, EmptyBufferYieldsNullThenNextBuffer) {
  CBufferQueueEx q;
  EXPECT_FALSE(q.PushBuffer(nullptr));
  ASSERT_TRUE(q.PushBuffer(buf("")));
  ASSERT_TRUE(q.PushBuffer(buf("next")));
  EXPECT_FALSE(q.PopFrontBuffer(4, 0));
  EXPECT_EQ("next", text(q.PopFrontBuffer(4, 0)));
}

TEST(BufferQueue, ResetDropsAndClearReleasesReader) {
  CBufferQueueEx q;
  q.PushBuffer(buf("old"));
  EXPECT_EQ("o", text(q.PopFrontBuffer(1, 0)));
  EXPECT_TRUE(q.Reset());
  EXPECT_FALSE(q.PopFrontBuffer(10, 0));
  ASSERT_TRUE(q.PushBuffer(buf("new")));
  EXPECT_EQ("new", text(q.PopFrontBuffer(10, 0)));

  std::thread reader([&] { EXPECT_FALSE(q.PopFrontBuffer(10, kInfiniteMs)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(q.Clear());
  reader.join();
  EXPECT_FALSE(q.PushBuffer(buf("after clear")));
}

TEST(BufferQueue, ReaderWaitsForWriter) {
  CBufferQueueEx q;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    q.PushBuffer(buf("late"));
  });
  EXPECT_EQ("late", text(q.PopFrontBuffer(100, 10000)));
  writer.join();
}

TEST(BufferQueue, TryPushNeverWaitsAndCountsBytes) {
  CBufferQueueEx q;
  EXPECT_EQ(0u, q.QueuedBytes());
  // The queue holds at most 32767 pieces; the next push fails at once.
  for (int i = 0; i < 32767; ++i) ASSERT_TRUE(q.TryPushBuffer("xy", 2)) << i;
  EXPECT_FALSE(q.TryPushBuffer("z", 1));
  EXPECT_EQ(2u * 32767, q.QueuedBytes());
  char out[8];
  EXPECT_EQ(1u, q.PopFront(out, 1, 0));
  EXPECT_EQ(2u * 32767 - 1, q.QueuedBytes());
  // The piece being read has left the queue: its slot is free again.
  EXPECT_TRUE(q.TryPushBuffer("z", 1));
  EXPECT_FALSE(q.TryPushBuffer("z", 1));
  EXPECT_EQ(1u, q.PopFront(out, 8, 0));
  EXPECT_EQ(2u * 32766 + 1, q.QueuedBytes());
  q.Clear();
  EXPECT_FALSE(q.TryPushBuffer("z", 1));
  EXPECT_EQ(0u, q.QueuedBytes());
}

TEST(BufferQueue, PopFrontCopiesIntoTheCallersMemory) {
  CBufferQueueEx q;
  ASSERT_TRUE(q.TryPushBuffer("0123456789", 10));
  ASSERT_TRUE(q.TryPushBuffer("", 0));
  ASSERT_TRUE(q.TryPushBuffer("ab", 2));
  char out[16] = {};
  EXPECT_EQ(4u, q.PopFront(out, 4, 0));
  EXPECT_EQ("0123", std::string(out, 4));
  EXPECT_EQ(6u, q.PopFront(out, 16, 0));
  EXPECT_EQ("456789", std::string(out, 6));
  EXPECT_EQ(0u, q.PopFront(out, 16, 0));  // the empty piece
  EXPECT_EQ(2u, q.PopFront(out, 16, 0));
  EXPECT_EQ(0u, q.PopFront(out, 16, 5));  // time-out
  EXPECT_EQ(0u, q.PopFront(nullptr, 16, 0));
}

// A pusher queues ranges of its own buffer while it goes on filling the
// buffer past them: pops read those ranges, never join two of them, and the
// queue lets the buffer go once read without keeping it as a spare for its
// copies (a later copied push must not land in the pusher's memory).
TEST(BufferQueue, SharedPiecesAreReadFromThePushersBuffer) {
  CBufferQueueEx q;
  CRefObj<IBuffer> b = g_pMemAlloctor->GetFreeBuffer(16);
  ASSERT_TRUE(b);
  std::memcpy(b->GetPointer(), "abcd", 4);
  b->SetSize(4);
  ASSERT_TRUE(q.TryPushShared(b, 0, 4));
  std::memcpy(b->GetPointer() + 4, "efgh", 4);
  b->SetSize(8);
  ASSERT_TRUE(q.TryPushShared(b, 4, 4));
  EXPECT_EQ(8u, q.QueuedBytes());
  EXPECT_FALSE(q.TryPushShared(b, 10, 7));  // past the buffer's memory
  EXPECT_FALSE(q.TryPushShared(nullptr, 0, 1));

  char out[16];
  EXPECT_EQ(3u, q.PopFront(out, 3, 0));
  EXPECT_EQ("abc", std::string(out, 3));
  EXPECT_EQ(1u, q.PopFront(out, 16, 0));
  EXPECT_EQ("d", std::string(out, 1));
  EXPECT_EQ("efgh", text(q.PopFrontBuffer(16, 0)));
  EXPECT_EQ(0u, q.QueuedBytes());
  b->AddRef();
  EXPECT_EQ(1, b->Release()) << "the queue still holds the pusher's buffer";

  ASSERT_TRUE(q.TryPushBuffer("xyz", 3));
  EXPECT_EQ("abcdefgh", text(b));
  EXPECT_EQ("xyz", text(q.PopFrontBuffer(16, 0)));
}

// Views: a shared piece is handed out where the pusher put it, a copied one
// where the queue copied it; never joined, and a view's copy is never made a
// spare that a later push would write over while the view is read.
TEST(BufferQueue, ViewsShowThePiecesWhereTheyLie) {
  CBufferQueueEx q;
  CRefObj<IBuffer> b = g_pMemAlloctor->GetFreeBuffer(16);
  ASSERT_TRUE(b);
  std::memcpy(b->GetPointer(), "abcdefgh", 8);
  b->SetSize(8);
  ASSERT_TRUE(q.TryPushShared(b, 2, 6));
  ASSERT_TRUE(q.TryPushBuffer("0123", 4));
  ASSERT_TRUE(q.TryPushBuffer("", 0));

  CRefObj<IBuffer> first = q.PopFrontView(4, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(b->GetPointer() + 2, first->GetPointer());
  EXPECT_EQ("cdef", text(first));
  EXPECT_EQ(6u, q.QueuedBytes());
  EXPECT_EQ("gh", text(q.PopFrontView(16, 0)));  // the rest of the piece, not joined
  CRefObj<IBuffer> copied = q.PopFrontView(16, 0);
  EXPECT_EQ("0123", text(copied));
  EXPECT_EQ(0u, q.QueuedBytes());
  EXPECT_FALSE(q.PopFrontView(16, 0));  // the empty piece
  EXPECT_FALSE(q.PopFrontView(16, 5));  // time-out

  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(q.TryPushBuffer("wxyz", 4));
    EXPECT_EQ("wxyz", text(q.PopFrontBuffer(16, 0)));
  }
  EXPECT_EQ("0123", text(copied));
  EXPECT_EQ("cdef", text(first));
}

// The same while a reader pops on its own thread: every byte comes out once,
// in order, from buffers the pusher keeps filling.
TEST(BufferQueue, SharedPiecesPoppedWhileTheBufferFills) {
  CBufferQueueEx q;
  constexpr unsigned long kBytes = 1 << 20;
  std::thread pusher([&] {
    CRefObj<IBuffer> b;
    unsigned long sent = 0, step = 1;
    while (sent < kBytes) {
      if (!b || b->GetFreeSize() == 0) b = g_pMemAlloctor->GetFreeBuffer(4096);
      const unsigned long n = std::min({step, b->GetFreeSize(), kBytes - sent});
      const unsigned long at = b->GetSize();
      for (unsigned long i = 0; i < n; ++i) b->GetPointer()[at + i] = static_cast<char>((sent + i) % 251);
      b->SetSize(at + n);
      while (!q.TryPushShared(b, at, n)) std::this_thread::yield();  // full: the reader makes room
      sent += n;
      step = step % 700 + 1;
    }
  });
  unsigned long got = 0;
  bool intact = true;
  char out[999];
  while (got < kBytes && intact) {
    const unsigned long n = q.PopFront(out, 1 + got % sizeof(out), 20000);
    if (n == 0) break;
    for (unsigned long i = 0; i < n; ++i) intact = intact && out[i] == static_cast<char>((got + i) % 251);
    got += n;
  }
  pusher.join();
  EXPECT_EQ(kBytes, got);
  EXPECT_TRUE(intact);
}

}  // namespace
