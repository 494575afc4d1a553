#pragma once
// Calls the vault's gate the way the shell does, and waits for the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltaro/shell/invoke.hpp"
#include "veltaro/shell/state.hpp"
#include "veltaro/testing/fake_window.hpp"
#include "veltaro/vault/vault_plugin.hpp"

namespace veltaro::vault::test {

using shell::Json;

using veltaro::testing::FakeWindow;

// Starts one call of "plugin:vault|<command>" with this body from the
// window `label`, as the shell hands it over; the future gets its answer.
inline std::future<shell::Answer> start_vault_body(const std::shared_ptr<shell::StateStore>& state,
                                                   const std::string& command,
                                                   std::string_view body,
                                                   const std::string& label = "main") {
  auto promise = std::make_shared<std::promise<shell::Answer>>();
  auto future = promise->get_future();
  shell::Invoke inv;
  inv.command = command;
  inv.raw_args =
      std::make_shared<const shell::RawArgs>(std::vector<std::uint8_t>(body.begin(), body.end()));
  inv.window = std::make_shared<FakeWindow>(label);
  inv.state = state;
  inv.resolver = std::make_shared<shell::Resolver>(
      [promise](shell::Answer a) { promise->set_value(std::move(a)); });
  EXPECT_TRUE(vault_invoke_gate(inv));
  return future;
}

inline std::future<shell::Answer> start_vault(const std::shared_ptr<shell::StateStore>& state,
                                              const std::string& command,
                                              const Json& args = Json::object(),
                                              const std::string& label = "main") {
  return start_vault_body(state, command, args.dump(), label);
}

// One call, waited for.
inline shell::Answer call_vault(const std::shared_ptr<shell::StateStore>& state,
                                const std::string& command, const Json& args = Json::object(),
                                const std::string& label = "main") {
  auto future = start_vault(state, command, args, label);
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer to " << command;
    return shell::Answer{false, Json("no answer"), std::nullopt};
  }
  return future.get();
}

inline Json code(std::string_view c) { return Json{{"code", std::string(c)}}; }
inline Json put_args(const std::string& token, const std::string& user, const std::string& school) {
  return Json{{"token", token}, {"user_id", user}, {"school_id", school}};
}

// Never prints the texts: a token must not appear in a test's output.
#define EXPECT_SAME_SECRET(a, b) EXPECT_TRUE((a) == (b)) << "secret differs (value not shown)"

}  // namespace veltaro::vault::test
