#pragma once
// Capability tables for plugin commands: which command keys
// ("plugin:<name>|<command>") the page may call, for which windows, and with
// which scope values.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltaro/support/json.hpp"

namespace veltaro::shell {

inline constexpr std::string_view kNotAllowedByAcl = "Command {} not allowed by ACL";
inline constexpr std::string_view kPluginNotFound = "plugin {} not found";
inline constexpr std::string_view kCommandNotFound = "Command {} not found";

struct AclEntry {
  std::vector<std::string> windows;   // label patterns ("*" matches any run)
  std::vector<std::string> webviews;  // web-view label patterns
  bool local_only = true;             // only the app's own origin
  std::optional<int> scope;           // scope id
};

struct AclTable {
  std::map<std::string, std::vector<AclEntry>, std::less<>> commands;
  std::map<int, std::vector<support::Json>> scopes;  // id -> allowed values
};

bool label_matches(std::string_view pattern, std::string_view label);

// The scope values admitted for the call, or the refusal text.
[[nodiscard]] std::expected<std::vector<support::Json>, std::string> resolve_access(
    const AclTable& table, std::string_view key, std::string_view window_label,
    bool from_app_origin);

}  // namespace veltaro::shell
