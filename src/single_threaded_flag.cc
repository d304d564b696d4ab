// libstdc++ built against glibc 2.32 or later reads glibc's
// __libc_single_threaded to skip the atomic reference counts of shared_ptr
// while a process has one thread. That one read would make the addon need
// glibc 2.32, newer than official Node.js builds need of a device. This
// hidden definition answers it within the addon: never single-threaded, so
// the counts are always atomic, which is right in every case.
extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
