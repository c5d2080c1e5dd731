// Immortal<T>: storage for a static object that is constructed like any other
// and never destroyed. exit() runs the destructors of static objects while
// threads the process does not stop (detached connection threads, the
// reactors of a service that ends on a failure) may still use them; what
// such threads reach lives in an Immortal and stays usable until the
// process is gone. Its memory stays reachable, so leak checkers count
// nothing. A global is then a reference bound to `value`, which is constant
// initialisation: it holds before any constructor runs.
// Threading: as T.
#pragma once

#include <utility>

namespace quorv {

template <class T>
union Immortal {
  template <class... Args>
  explicit Immortal(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~Immortal() {}
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;

  T value;
};

}  // namespace quorv
