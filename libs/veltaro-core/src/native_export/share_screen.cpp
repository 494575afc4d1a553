// The screening of a share reply: one walk over the value that spends one
// budget on every value, key and text, and refuses at the first limit it
// passes (depth, entries, key or text length, the budget).
#include "veltaro/core/native_export_share_screen.hpp"

namespace veltaro::core::native_export {

using support::Json;

bool screen_share_reply(const Json& reply) {
  std::size_t budget = kShareReplyBudget;
  auto walk = [&](auto& self, const Json& v, std::size_t depth) -> bool {
    if (depth > kShareMaxDepth) return false;
    if (budget == 0) return false;
    --budget;
    if (v.is_string()) {
      const auto n = v.get_ref<const std::string&>().size();
      if (n > kShareMaxTextBytes || n > budget) return false;
      budget -= n;
      return true;
    }
    if (v.is_array()) {
      if (v.size() > kShareMaxEntries) return false;
      for (const auto& e : v)
        if (!self(self, e, depth + 1)) return false;
      return true;
    }
    if (v.is_object()) {
      if (v.size() > kShareMaxEntries) return false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        const auto n = it.key().size();
        if (n > kShareMaxKeyBytes || n > budget) return false;
        budget -= n;
        if (!self(self, it.value(), depth + 1)) return false;
      }
      return true;
    }
    return true;
  };
  return walk(walk, reply, 0);
}

}  // namespace veltaro::core::native_export
