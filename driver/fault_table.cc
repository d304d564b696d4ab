/*
 * Sets a name's status; a full table still updates names it already holds.
 */
#include "fault_table.h"

bool FaultTable::set(const std::string& name, int32_t status) {
  auto it = faults_.find(name);
  if (it != faults_.end()) {
    it->second = status;
    return true;
  }
  if (faults_.size() >= kMaxFaults) return false;
  faults_.emplace(name, status);
  return true;
}
