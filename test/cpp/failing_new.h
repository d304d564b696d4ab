// A test program that links failing_new.cc has operator new replaced: on a
// thread that is counted, allocations fail with std::bad_alloc once the
// grant is spent. Such a program is built on its own.
#pragma once

#include <atomic>

namespace failing_new {

// Allocations the counted threads may still make; negative: no limit.
extern std::atomic<long> granted;
// Allocations refused so far.
extern std::atomic<long> refused;
// Whether the calling thread's allocations are counted (at first, not).
void countThisThread(bool on);

}  // namespace failing_new
