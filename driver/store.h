// The driver's variables: a map from name to value with the rules that every
// request goes through, so the loader and the clients are refused alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

class VariableStore {
 public:
  static constexpr size_t kDefaultCapacity = 1000000;

  explicit VariableStore(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // DV_IPC_NS_OK with the value in `out`, or the status of the refusal.
  int32_t read(std::string_view name, std::string_view* out) const;
  // Creates or replaces; the store is unchanged unless this returns DV_IPC_NS_OK.
  int32_t write(std::string_view name, std::string_view value);

  size_t size() const { return vars_.size(); }

 private:
  size_t capacity_;
  std::unordered_map<std::string, std::string> vars_;
};

// The status a name or a value gets before it is looked at in the store.
int32_t checkName(std::string_view name);
int32_t checkValue(std::string_view value);
