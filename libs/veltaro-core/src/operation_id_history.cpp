/*
 * Keeps the latest kCapacity operation ids in arrival order and drops the oldest on overflow;
 * lookups scan linearly, and a duplicate id is stored again.
 */
#include "veltaro/core/operation_id_history.hpp"

namespace veltaro::core {

bool OperationIdHistory::contains(std::string_view id) const {
  for (const auto& entry : ids_) {
    if (entry == id) return true;
  }
  return false;
}

void OperationIdHistory::record(std::string id) {
  ids_.push_back(std::move(id));
  if (ids_.size() > kCapacity) ids_.pop_front();
}

}  // namespace veltaro::core
