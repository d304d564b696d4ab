#include "store.h"

#include "DUVA_IPC_NS_API.h"

int32_t checkName(std::string_view name) {
  if (name.size() > DV_IPC_NS_NAME_MAX) return DV_IPC_NS_ERR_NAME_TOO_LONG;
  // C clients cannot express a NUL, and an empty name names nothing.
  if (name.empty() || name.find('\0') != std::string_view::npos) return DV_IPC_NS_ERR_INVALID_NAME;
  return DV_IPC_NS_OK;
}

int32_t checkValue(std::string_view value) {
  if (value.size() > DV_IPC_NS_VALUE_MAX) return DV_IPC_NS_ERR_VALUE_TOO_LONG;
  if (value.find('\0') != std::string_view::npos) return DV_IPC_NS_ERR_INVALID_VALUE;
  return DV_IPC_NS_OK;
}

int32_t VariableStore::read(std::string_view name, std::string_view* out) const {
  if (int32_t status = checkName(name)) return status;
  auto it = vars_.find(std::string(name));
  if (it == vars_.end()) return DV_IPC_NS_ERR_NOT_FOUND;
  *out = it->second;
  return DV_IPC_NS_OK;
}

int32_t VariableStore::write(std::string_view name, std::string_view value) {
  if (int32_t status = checkName(name)) return status;
  if (int32_t status = checkValue(value)) return status;
  auto it = vars_.find(std::string(name));
  if (it != vars_.end()) {
    it->second.assign(value);
    return DV_IPC_NS_OK;
  }
  if (vars_.size() >= capacity_) return DV_IPC_NS_ERR_STORE_FULL;
  vars_.emplace(name, value);
  return DV_IPC_NS_OK;
}
