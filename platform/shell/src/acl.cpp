/*
 * Decides whether a plugin command call is admitted. The command's key selects its capability
 * entries. An entry admits the call when one of its '*' glob patterns matches the window label,
 * and a local-only entry also needs the app origin. The scope values of every admitting entry are
 * gathered for the command.
 */
#include "veltaro/shell/acl.hpp"

#include "veltaro/support/text.hpp"

namespace veltaro::shell {

bool label_matches(std::string_view pattern, std::string_view label) {
  // Glob with '*' only; iterative with one backtrack point.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match an empty rest, so "a*" matches "a".
  return p == pattern.size();
}

std::expected<std::vector<support::Json>, std::string> resolve_access(const AclTable& table,
                                                                      std::string_view key,
                                                                      std::string_view window_label,
                                                                      bool from_app_origin) {
  auto refuse = [&] { return std::unexpected(support::format_text(kNotAllowedByAcl, {key})); };
  auto it = table.commands.find(key);
  if (it == table.commands.end()) return refuse();
  std::vector<support::Json> scopes;
  bool admitted = false;
  for (const auto& entry : it->second) {
    if (entry.local_only && !from_app_origin) continue;
    bool window_ok = false;
    for (const auto& pattern : entry.windows)
      if (label_matches(pattern, window_label)) window_ok = true;
    if (!window_ok) continue;
    admitted = true;
    if (entry.scope) {
      auto s = table.scopes.find(*entry.scope);
      // A scope name absent from the table adds nothing, yet the entry still admits; two entries
      // naming one scope add its values twice.
      if (s != table.scopes.end()) scopes.insert(scopes.end(), s->second.begin(), s->second.end());
    }
  }
  if (!admitted) return refuse();
  return scopes;
}

}  // namespace veltaro::shell
