// How much memory this test process holds, for tests that bound what a
// server keeps for a misbehaving client.
// Thread-safe: reads process-wide counters.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace quorv::test {

// Bytes allocated and not freed (a sanitizer's quarantine excluded).
size_t AllocatedBytes();
// The resident set (VmRSS) in KiB; -1 when it cannot be read.
long ResidentKib();
// The resident set of process `pid` (0: this one) in KiB; -1 when unreadable.
long ResidentKibOf(pid_t pid);
// What the process holds, in KiB: the resident set; under a sanitizer,
// whose quarantine keeps freed memory resident, the bytes still allocated.
long HeldKib();

}  // namespace quorv::test
