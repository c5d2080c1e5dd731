/*
 * Checks the reference count behind CRefObj: a Probe's AddRef and Release move the count and the
 * last Release deletes it once, and CRefObj handles keep one count each through copy,
 * self-assignment, assignment from a raw pointer and conversion to a base.
 */
#include "core/reference.h"

#include <gtest/gtest.h>

#include "core/agg_ref.h"
#include "core/reference_ex.h"

namespace {

// Counts destructions so a test sees "deleted exactly once".
struct Probe : IReference, CReference {
  explicit Probe(int* deaths) : deaths(deaths) {}
  ~Probe() override { ++*deaths; }
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  int* deaths;
};

TEST(Reference, CountStartsAtZeroAndLastReleaseDeletesOnce) {
  int deaths = 0;
  auto* p = new Probe(&deaths);
  // A new object starts at zero, so the first AddRef answers 1.
  EXPECT_EQ(1, p->AddRef());
  EXPECT_EQ(2, p->AddRef());
  EXPECT_EQ(1, p->Release());
  EXPECT_EQ(0, deaths);
  EXPECT_EQ(0, p->Release());
  EXPECT_EQ(1, deaths);
}

TEST(Reference, RefObjCopiesAssignsAndSelfAssigns) {
  int deaths = 0;
  {
    CRefObj<Probe> a(new Probe(&deaths));
    {
      CRefObj<Probe> b = a;
      // a and b hold one count each; this AddRef makes 3 and the Release undoes it.
      EXPECT_EQ(3, a->AddRef());
      a->Release();
      CRefObj<Probe>& alias = a;
      a = alias;  // self-assignment keeps the object and its count
      // Assigning the pointer the handle already holds must keep the count, as the 3 below shows.
      a = a.get();
      EXPECT_EQ(3, a->AddRef());
      a->Release();
    }
    EXPECT_EQ(0, deaths);
    // base keeps the object alive after a is cleared; it dies only when base leaves the scope.
    CRefObj<IReference> base = a;  // converts to a base interface
    a = nullptr;
    EXPECT_EQ(0, deaths);
  }
  EXPECT_EQ(1, deaths);
}

}  // namespace
