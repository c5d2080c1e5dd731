/*
 * ReferenceCounter keeps the object's count and its alive flag behind a spin word. ReferenceEx
 * forwards AddRef and Release to the counter and deletes itself when the count falls to 0. Weak
 * holders that got the counter through RefCounter keep it alive but receive 0 from Increment after
 * the death.
 */
#include "core/base/reference_ex.h"

#include <cassert>
#include <thread>

void ReferenceCounter::TakeBusy() {
  int32_t expected = 0;
  while (!m_busy.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    // On failure compare_exchange_weak writes the current value into expected, so expected must be
    // reset to 0 before retrying.
    expected = 0;
    std::this_thread::yield();
  }
}

long ReferenceCounter::Increment() {
  TakeBusy();
  // A dead counter stays dead: Increment answers 0 and leaves the count alone.
  if (!m_alive) {
    FreeBusy();
    return 0;
  }
  long n = m_count.fetch_add(1) + 1;
  FreeBusy();
  return n;
}

long ReferenceCounter::Decrement() {
  TakeBusy();
  if (!m_alive) {
    FreeBusy();
    return -1;
  }
  long n = m_count.fetch_sub(1) - 1;
  // The counter is marked dead while busy is still held, so an Increment that comes after it
  // cannot see a count of 0 as alive.
  if (n == 0) m_alive = false;
  FreeBusy();
  return n;
}

// This AddRef is the object's reference on the counter's own lifetime, dropped in the destructor.
ReferenceEx::ReferenceEx() : m_counter(new ReferenceEx_T<ReferenceCounter>()) { m_counter->AddRef(); }

ReferenceEx::~ReferenceEx() { m_counter->Release(); }

long ReferenceEx::AddRef() {
  assert(m_exist.load() != 0 && "m_exist != 0");
  return m_counter->Increment();
}

long ReferenceEx::Release() {
  long n = m_counter->Decrement();
  // The m_exist guard makes sure the object is deleted only once.
  if (n == 0 && m_exist.fetch_sub(1) - 1 == 0) delete this;
  return n;
}

CRefObj<IReferenceCounter> ReferenceEx::RefCounter() {
  if (m_exist.load() == 0) return nullptr;
  return CRefObj<IReferenceCounter>(m_counter);
}
