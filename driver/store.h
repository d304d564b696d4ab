// The driver's variables: a map from name to value with the rules that every
// request goes through, so the loader and the clients are refused alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "wire_status.h"

// Used from the daemon's one thread only.
class VariableStore {
 public:
  static constexpr size_t kDefaultCapacity = 1000000;
  // Fits a small device: about 14,000 of the largest variables, or several
  // hundred thousand small ones.
  static constexpr size_t kDefaultMaxBytes = size_t(64) << 20;

  explicit VariableStore(size_t capacity = kDefaultCapacity, size_t max_bytes = kDefaultMaxBytes);

  // TVX_STATUS_OK with the value in `out`, or the status of the refusal. Never
  // allocates.
  int32_t read(std::string_view name, std::string_view* out) const;
  // Creates or replaces; the store is unchanged unless this returns TVX_STATUS_OK.
  // Past the byte budget, or when memory runs out, it is TVX_STATUS_STORE_FULL.
  int32_t write(std::string_view name, std::string_view value);

  size_t size() const { return vars_.size(); }
  // Calls `visit` with every name, in no particular order.
  template <typename Visit>
  void forEachName(Visit&& visit) const {
    for (const auto& entry : vars_) visit(std::string_view(entry.first));
  }
  // What the variables cost in memory, as counted against the budget.
  size_t bytesHeld() const { return bytes_held_; }
  size_t maxBytes() const { return max_bytes_; }

  // The charge for one variable: its bytes and what holding them costs (the
  // map's node, its share of the bucket array, the allocator's headers).
  static size_t entryBytes(size_t name_size, size_t value_size);

 private:
  size_t capacity_;
  size_t max_bytes_;
  size_t bytes_held_ = 0;
  mutable std::string lookup_key_;  // reserved once, so a lookup never allocates
  std::unordered_map<std::string, std::string> vars_;
};

// The status a name or a value gets before it is looked at in the store.
int32_t checkName(std::string_view name);
int32_t checkValue(std::string_view value);
