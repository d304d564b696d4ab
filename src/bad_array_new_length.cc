// GCC 11's allocators throw through std::__throw_bad_array_new_length() when
// a count would overflow, and libstdc++ exports it only from GLIBCXX_3.4.29 on:
// one container of the client's core would make the addon need a device
// runtime newer than the one it is built for. This definition answers it
// within the addon (exports.map keeps it local) and throws what libstdc++'s
// throws.
#include <new>

namespace std {
void __throw_bad_array_new_length() {
  throw bad_array_new_length();
}
}  // namespace std
