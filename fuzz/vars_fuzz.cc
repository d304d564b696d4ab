// The variables-file reader against nlohmann's parser as a reference: both
// must agree on which texts are a flat object of strings the store accepts,
// and on every value; a refusal must say where, in the reader's words.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "vars_file.h"
#include "wire_status.h"

namespace {

// The reference verdict; nlohmann treats a NUL byte as the end of input, so
// such texts are only checked for a well-formed refusal.
bool referenceAccepts(const std::string& text, nlohmann::json& doc) {
  bool duplicate = false;
  std::set<std::string> names;
  try {
    doc = nlohmann::json::parse(
        text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          if (event == nlohmann::json::parse_event_t::key && depth == 1)
            duplicate |= !names.insert(parsed.get<std::string>()).second;
          return true;
        });
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  if (!doc.is_object() || duplicate) return false;
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string() || checkName(name) != TVX_STATUS_OK ||
        checkValue(value.get_ref<const std::string&>()) != TVX_STATUS_OK)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  VariableStore store(100000, size_t(1) << 26);
  std::string error;
  bool ours = loadVariablesText(text, "f", store, error);
  if (!ours && error.rfind("f: line ", 0) != 0) __builtin_trap();
  if (text.find('\0') != std::string::npos) {
    if (ours) __builtin_trap();
    return 0;
  }
  nlohmann::json doc;
  if (ours != referenceAccepts(text, doc)) __builtin_trap();
  if (ours) {
    for (const auto& [name, value] : doc.items()) {
      std::string_view got;
      if (store.read(name, &got) != TVX_STATUS_OK || got != value.get_ref<const std::string&>())
        __builtin_trap();
    }
  }
  return 0;
}
