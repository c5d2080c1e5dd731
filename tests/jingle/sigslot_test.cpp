// Signals and slots: delivery, disconnection inside an emit, and objects that
// go away before their signals.
#include "jingle/sigslot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Listener : sigslot::has_slots {
  void OnValue(int v, std::string s) { seen.push_back(std::to_string(v) + s); }
  // The slot disconnects another listener while the signal is emitting; sig must be set whenever
  // other is.
  void OnDropOther(int, std::string) {
    seen.push_back("drop");
    if (other) sig->disconnect(other);
  }
  std::vector<std::string> seen;
  sigslot::signal2<int, std::string>* sig = nullptr;
  Listener* other = nullptr;
};

TEST(SigslotTest, EveryConnectedSlotGetsTheArguments) {
  sigslot::signal2<int, std::string> sig;
  Listener a, b;
  sig.connect(&a, &Listener::OnValue);
  sig.connect(&b, &Listener::OnValue);
  // Calling the signal and emit() both deliver to every connected slot; after disconnect only b
  // sees "8y".
  sig(7, "x");
  sig.disconnect(&a);
  sig.emit(8, "y");
  EXPECT_EQ(a.seen, (std::vector<std::string>{"7x"}));
  EXPECT_EQ(b.seen, (std::vector<std::string>{"7x", "8y"}));
}

TEST(SigslotTest, SlotDisconnectedDuringEmitIsNotCalled) {
  sigslot::signal2<int, std::string> sig;
  Listener first, second;
  first.sig = &sig;
  first.other = &second;
  // first is connected before second, so its slot runs first and removes second within the same
  // emit.
  sig.connect(&first, &Listener::OnDropOther);
  sig.connect(&second, &Listener::OnValue);
  sig(1, "z");
  EXPECT_EQ(first.seen, (std::vector<std::string>{"drop"}));
  EXPECT_TRUE(second.seen.empty());
}

TEST(SigslotTest, DestroyedObjectsAndSignalsLeaveNoDanglingConnection) {
  auto sig = std::make_unique<sigslot::signal2<int, std::string>>();
  Listener stays;
  {
    Listener gone;
    // gone is destroyed while still connected, so the emit below must not reach it.
    sig->connect(&gone, &Listener::OnValue);
  }
  sig->connect(&stays, &Listener::OnValue);
  sig->emit(3, "a");  // must not reach the destroyed listener
  EXPECT_EQ(stays.seen, (std::vector<std::string>{"3a"}));
  // The signal is destroyed before stays; disconnect_all must then not touch it.
  sig.reset();
  stays.disconnect_all();  // must not touch the destroyed signal
  EXPECT_EQ(stays.seen.size(), 1u);
}

}  // namespace
