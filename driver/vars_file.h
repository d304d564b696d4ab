// Loads the initial variables from a JSON object of strings: {"name": "value"}.
#pragma once

#include <string>

#include "store.h"

// Fills `store`; on failure returns false and sets `error` to a message that
// names the file and, for a syntax error, the line and column.
bool loadVariablesFile(const std::string& path, VariableStore& store, std::string& error);
