// Whether the loaded libDUVA_IPC_NS_API.so has all four functions the addon
// calls. The addon binds them lazily, at their first call, so a library
// without one would load, and end the process (a symbol lookup error) the
// first time that one is called. Knows nothing of JavaScript.
#pragma once

#include <string>

namespace library_check {

constexpr const char* LIBRARY = "libDUVA_IPC_NS_API.so";

// Empty when the library has them all (or no library of that name is found,
// when there is nothing to tell); else "PATH: undefined symbol: NAME", as the
// dynamic linker would say it, for the first one missing.
std::string missingFunction();

}  // namespace library_check
