#include "vars_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "DUVA_IPC_NS_API.h"

namespace {

constexpr size_t kMaxFileBytes = 256u << 20;

const char* refusal(int32_t status) {
  switch (status) {
    case DV_IPC_NS_ERR_INVALID_NAME:
      return "the name is empty or holds a NUL character";
    case DV_IPC_NS_ERR_NAME_TOO_LONG:
      return "the name is longer than 255 bytes";
    case DV_IPC_NS_ERR_VALUE_TOO_LONG:
      return "the value is longer than 4095 bytes";
    case DV_IPC_NS_ERR_INVALID_VALUE:
      return "the value holds a NUL character";
    case DV_IPC_NS_ERR_STORE_FULL:
      return "the store is full";
    default:
      return "refused";
  }
}

bool readWholeFile(const std::string& path, std::string& text, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = path + ": read error";
    return false;
  }
  if (text.size() > kMaxFileBytes) {
    error = path + ": larger than 256 MiB";
    return false;
  }
  return true;
}

}  // namespace

bool loadVariablesFile(const std::string& path, VariableStore& store, std::string& error) {
  std::string text;
  if (!readWholeFile(path, text, error)) return false;

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    error = path + ": invalid JSON: " + e.what();  // says the line and column
    return false;
  }
  if (!doc.is_object()) {
    error = path + ": expected a JSON object of string values, found " + doc.type_name();
    return false;
  }
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string()) {
      error = path + ": variable \"" + name + "\": expected a string, found " + value.type_name();
      return false;
    }
    int32_t status = store.write(name, value.get_ref<const std::string&>());
    if (status != DV_IPC_NS_OK) {
      error = path + ": variable \"" + name + "\": " + refusal(status);
      return false;
    }
  }
  return true;
}
