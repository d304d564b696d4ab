#include "store.h"

#include <new>

#include "wire_status.h"

namespace {

// One heap block: the allocator's header and its rounding to 16 bytes.
constexpr size_t kBlockOverhead = 16;
// A node holds the next pointer, the cached hash and both string objects; the
// bucket array keeps up to two pointers per entry between rehashes.
constexpr size_t kNodeBytes =
    sizeof(void*) + sizeof(size_t) + 2 * sizeof(std::string) + kBlockOverhead;
constexpr size_t kBucketBytes = 2 * sizeof(void*);

// Heap bytes a string of `size` takes beyond its object: none while it fits
// the object's own buffer, else its bytes, the NUL and a block's overhead.
size_t stringBytes(size_t size) {
  static const size_t kInline = std::string().capacity();
  return size <= kInline ? 0 : size + 1 + kBlockOverhead;
}

}  // namespace

int32_t checkName(std::string_view name) {
  if (name.size() > TVX_NAME_MAX) return TVX_STATUS_NAME_TOO_LONG;
  // C clients cannot express a NUL, and an empty name names nothing.
  if (name.empty() || name.find('\0') != std::string_view::npos) return TVX_STATUS_INVALID_NAME;
  return TVX_STATUS_OK;
}

int32_t checkValue(std::string_view value) {
  if (value.size() > TVX_VALUE_MAX) return TVX_STATUS_VALUE_TOO_LONG;
  if (value.find('\0') != std::string_view::npos) return TVX_STATUS_INVALID_VALUE;
  return TVX_STATUS_OK;
}

size_t VariableStore::entryBytes(size_t name_size, size_t value_size) {
  return kNodeBytes + kBucketBytes + stringBytes(name_size) + stringBytes(value_size);
}

VariableStore::VariableStore(size_t capacity, size_t max_bytes)
    : capacity_(capacity), max_bytes_(max_bytes) {
  lookup_key_.reserve(TVX_NAME_MAX);
}

int32_t VariableStore::read(std::string_view name, std::string_view* out) const {
  if (int32_t status = checkName(name)) return status;
  lookup_key_.assign(name);  // within the reserved capacity
  auto it = vars_.find(lookup_key_);
  if (it == vars_.end()) return TVX_STATUS_NOT_FOUND;
  *out = it->second;
  return TVX_STATUS_OK;
}

int32_t VariableStore::write(std::string_view name, std::string_view value) {
  if (int32_t status = checkName(name)) return status;
  if (int32_t status = checkValue(value)) return status;
  lookup_key_.assign(name);
  auto it = vars_.find(lookup_key_);
  size_t old_charge = it == vars_.end() ? 0 : entryBytes(name.size(), it->second.size());
  size_t new_charge = entryBytes(name.size(), value.size());
  if (it == vars_.end() && vars_.size() >= capacity_) return TVX_STATUS_STORE_FULL;
  size_t others = bytes_held_ - old_charge;
  if (new_charge > max_bytes_ || others > max_bytes_ - new_charge) return TVX_STATUS_STORE_FULL;
  try {
    // A fresh string of the exact size, so a shorter value gives memory back
    // and the charge stays what the memory is; it replaces the old one only
    // once it exists.
    std::string fresh(value);
    if (it != vars_.end())
      it->second.swap(fresh);
    else
      vars_.emplace(std::string(name), std::move(fresh));
  } catch (const std::bad_alloc&) {
    return TVX_STATUS_STORE_FULL;  // emplace and the copies leave the map as it was
  }
  bytes_held_ = others + new_charge;
  return TVX_STATUS_OK;
}
