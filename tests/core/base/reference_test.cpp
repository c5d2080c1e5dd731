#include "core/base/reference.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/base/agg_ref.h"
#include "core/base/reference_ex.h"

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
      EXPECT_EQ(3, a->AddRef());
      a->Release();
      CRefObj<Probe>& alias = a;
      a = alias;  // self-assignment keeps the object and its count
      a = a.get();
      EXPECT_EQ(3, a->AddRef());
      a->Release();
    }
    EXPECT_EQ(0, deaths);
    CRefObj<IReference> base = a;  // converts to a base interface
    a = nullptr;
    EXPECT_EQ(0, deaths);
  }
  EXPECT_EQ(1, deaths);
}

TEST(Reference, DeleteGuardDeletesOnceWhenCountFallsToZeroTwice) {
  // A destructor that takes and drops a reference to itself brings the count
  // to 0 a second time; the object must not be deleted again.
  struct Resurrecting : Probe {
    using Probe::Probe;
    ~Resurrecting() override {
      AddRef();
      Release();
    }
  };
  int deaths = 0;
  auto* p = new Resurrecting(&deaths);
  p->AddRef();
  EXPECT_EQ(0, p->Release());
  EXPECT_EQ(1, deaths);
}

TEST(Reference, ReferenceTCountsAPlainClass) {
  struct Plain {
    explicit Plain(int v) : value(v) {}
    int value;
  };
  CRefObj<CReference_T<Plain>> a(new CReference_T<Plain>(42));
  CRefObj<IReference> b(a.get());
  EXPECT_EQ(42, a->value);
  EXPECT_EQ(3, b->AddRef());
  EXPECT_EQ(2, b->Release());
}

// A part whose outside references also hold its outer object.
struct Outer : Probe {
  using Probe::Probe;
};
struct Part : CAggRef_T<IReference> {
  Part(IReference* outer, int* deaths) : CAggRef_T(outer), deaths(deaths) {}
  ~Part() override { ++*deaths; }
  int* deaths;
};

TEST(AggRef, ExternalReferencesHoldOuterInternalOnlyThePart) {
  int outer_deaths = 0, part_deaths = 0;
  auto* outer = new Outer(&outer_deaths);
  outer->AddRef();
  auto* part = new Part(outer, &part_deaths);
  IReference* internal = part->GetInternalRef();
  internal->AddRef();  // the outer object's hold on the part

  part->AddRef();                 // an external reference: part and outer
  EXPECT_EQ(3, outer->AddRef());  // its own, plus the one through the part
  outer->Release();
  part->Release();
  EXPECT_EQ(0, part_deaths);

  internal->Release();  // the part's last count
  EXPECT_EQ(1, part_deaths);
  EXPECT_EQ(0, outer_deaths);
  outer->Release();
  EXPECT_EQ(1, outer_deaths);
}

struct Tracked : ReferenceEx {
  explicit Tracked(int* deaths) : deaths(deaths) {}
  ~Tracked() override { ++*deaths; }
  int* deaths;
};

TEST(ReferenceEx, CounterOutlivesObjectAndCannotReviveIt) {
  int deaths = 0;
  auto* obj = new Tracked(&deaths);
  EXPECT_EQ(1, obj->AddRef());
  CRefObj<IReferenceCounter> counter = obj->RefCounter();
  ASSERT_TRUE(counter);
  // A weak holder takes a strong count through the counter while alive.
  EXPECT_EQ(2, counter->Increment());
  EXPECT_EQ(1, obj->Release());
  EXPECT_EQ(0, obj->Release());
  EXPECT_EQ(1, deaths);
  EXPECT_EQ(0, counter->Increment());  // gone: no revival
  EXPECT_EQ(-1, counter->Decrement());
}

TEST(ReferenceEx, ConcurrentAddRefReleaseDeletesOnce) {
  int deaths = 0;
  auto* obj = new Tracked(&deaths);
  obj->AddRef();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([obj] {
      for (int i = 0; i < 10000; ++i) {
        obj->AddRef();
        obj->Release();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, deaths);
  obj->Release();
  EXPECT_EQ(1, deaths);
}

}  // namespace
