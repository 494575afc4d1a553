#pragma once
// A calling window for command tests: a label, always in the foreground, and
// optionally the address its page shows.
#include <expected>
#include <string>

#include "veltaro/shell/invoke.hpp"

namespace veltaro::testing {

class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(std::string label, std::expected<std::string, std::string> url =
                                             std::unexpected(std::string("no address")))
      : label_(std::move(label)), url_(std::move(url)) {}
  const std::string& label() const override { return label_; }
  [[nodiscard]] std::expected<bool, std::string> is_visible() const override { return true; }
  [[nodiscard]] std::expected<bool, std::string> is_focused() const override { return true; }
  [[nodiscard]] std::expected<bool, std::string> is_minimized() const override { return false; }
  [[nodiscard]] std::expected<std::string, std::string> current_url() const override {
    return url_;
  }

 private:
  std::string label_;
  std::expected<std::string, std::string> url_;
};

}  // namespace veltaro::testing
