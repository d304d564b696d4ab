// The control channel's list of the variables' names: one page at a time, in
// byte order, so a reader goes through any number of them in bounded replies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "store.h"

// Of one reply's names, encoded, about this many bytes at most.
constexpr size_t kMaxNameListBytes = 32 * 1024;

// The reply to "list AFTER": "ok TOTAL REST" and the names that sort after
// `after` (all of them when it is empty), the first ones in byte order that
// fit the bound, each encoded. TOTAL is how many variables there are, REST
// how many names after `after` this page leaves for the next.
std::string nameListPage(const VariableStore& store, std::string_view after);
