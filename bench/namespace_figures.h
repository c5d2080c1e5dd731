// A benchmark's measuring in a network namespace of its own
// (run_in_net_namespace's child process), its figures handed back to the
// caller through a pipe. `Figures` is a plain struct copied byte for byte.
#pragma once

#include <unistd.h>

#include <functional>

#include "bench_result.h"
#include "support/net_namespace.h"

template <class Figures>
Figures MeasureInNamespace(const std::function<void(Figures&)>& measure) {
  if (!quorv::test::can_create_net_namespace()) throw CouldNotMeasure("needs root for namespaces");
  int fds[2];
  if (::pipe(fds) != 0) throw CouldNotMeasure("no pipe");
  quorv::test::run_in_net_namespace([&] {
    Figures figures;
    measure(figures);
    (void)!::write(fds[1], &figures, sizeof figures);
  });
  Figures figures;
  ::close(fds[1]);
  const bool whole = ::read(fds[0], &figures, sizeof figures) == sizeof figures;
  ::close(fds[0]);
  if (!whole) throw CouldNotMeasure("the namespace's process sent no figures");
  return figures;
}
