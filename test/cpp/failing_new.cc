#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace failing_new {

std::atomic<long> granted{-1};
std::atomic<long> refused{0};

}  // namespace failing_new

namespace {

// Set through countThisThread(), never as an extern thread_local: set that
// way from a test, UBSan's build reported a store through a null pointer.
thread_local bool counted = false;

void* allocate(size_t n) {
  using namespace failing_new;
  if (counted) {
    long left = granted.load();
    if (left == 0) {
      refused++;
      throw std::bad_alloc();
    }
    if (left > 0) granted.store(left - 1);
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void failing_new::countThisThread(bool on) {
  counted = on;
}

void* operator new(size_t n) {
  return allocate(n);
}
void* operator new[](size_t n) {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
