// Whether the loaded libDUVA_IPC_NS_API.so has all four functions the addon
// calls. The addon binds them lazily, at their first call, so a library
// without one would load, and end the process (a symbol lookup error) the
// first time that one is called. Knows nothing of JavaScript.
#pragma once

#include <string>

namespace library_check {

constexpr const char* kLibrary = "libDUVA_IPC_NS_API.so";

// Empty when the library has them all (or no library of that name is found,
// when there is nothing to tell); else "PATH: undefined symbol: NAME", as the
// dynamic linker would say it, for the first one missing, or "PATH: NAME is
// WHAT, not a function" for one defined as data, an absolute symbol, a
// thread-local variable or outside the library's code.
std::string missingFunction();

// Where the first object loaded in the process that defines the function NAME
// has it, as the dynamic linker would bind it, or nullptr. Needs neither dlsym
// nor a link-time reference, so the addon can use what its host may lack.
// For unversioned functions: of a versioned one, any version may be found.
void* definitionOf(const char* name);

}  // namespace library_check
