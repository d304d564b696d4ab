// Names the daemon is told to refuse, and the status it refuses them with:
// a test's way to make one variable fail while the rest work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

class FaultTable {
 public:
  static constexpr size_t kMaxFaults = 1024;

  // False when the table is full and `name` is not in it yet.
  bool set(const std::string& name, int32_t status);
  void erase(const std::string& name) { faults_.erase(name); }
  // The status to answer every request for `name` with; 0 when it is served.
  int32_t statusFor(std::string_view name) const {
    if (faults_.empty()) return 0;
    auto it = faults_.find(name);
    return it == faults_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, int32_t, std::less<>> faults_;
};
