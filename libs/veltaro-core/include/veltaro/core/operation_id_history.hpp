#pragma once
// The operation ids a broker has begun, shared by the file and LAN brokers.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace veltaro::core {

// The last 128 operation ids begun on a broker, oldest first. A begin
// refuses an id found here (byte for byte); only a successful begin adds one.
class OperationIdHistory {
 public:
  static constexpr std::size_t kCapacity = 128;
  bool contains(std::string_view id) const;
  void record(std::string id);
  std::size_t size() const { return ids_.size(); }

 private:
  std::deque<std::string> ids_;
};

}  // namespace veltaro::core
