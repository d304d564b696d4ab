// Functions found in the objects loaded in the process, read from their
// symbol tables the way the addon finds libuv's in its host.
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>

#include "DUVA_IPC_NS_API.h"
#include "library_check.h"

namespace {

template <typename F>
void* addressOf(F* function) {
  return reinterpret_cast<void*>(function);
}

TEST(LoadedFunctions, FindsWhatTheLinkerBound) {
  // In a shared library with a GNU hash table, and in the C library.
  EXPECT_EQ(library_check::definitionOf("dv_ipc_ns_close"), addressOf(&dv_ipc_ns_close));
  EXPECT_EQ(library_check::definitionOf("dv_ipc_ns_read_var"), addressOf(&dv_ipc_ns_read_var));
  EXPECT_EQ(library_check::definitionOf("dl_iterate_phdr"), addressOf(&dl_iterate_phdr));
}

TEST(LoadedFunctions, FindsNothingWhereNothingIsAFunction) {
  const char* absent[] = {"uv_prepare_init_not_here", "", "environ"};  // environ is data
  for (const char* name : absent) EXPECT_EQ(library_check::definitionOf(name), nullptr) << name;
}

}  // namespace
