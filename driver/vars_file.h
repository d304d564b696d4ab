// Loads the initial variables from a file holding one flat JSON object of
// strings: {"name": "value"}.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "store.h"

// Files beyond this are refused before they are read in full.
constexpr size_t kMaxVarsFileBytes = size_t(64) << 20;

// Fills `store`; on failure returns false and sets `error` to a message that
// names the file and where in it the fault is ("FILE: line L, column C: ...").
bool loadVariablesFile(const std::string& path, VariableStore& store, std::string& error);

// The same for text already in memory; `label` names it in messages.
bool loadVariablesText(std::string_view text, const std::string& label, VariableStore& store,
                       std::string& error);
