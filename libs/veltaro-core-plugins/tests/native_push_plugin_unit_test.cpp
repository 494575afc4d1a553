// The push plugin's gate, its five commands from the main window and from others, the shell's
// texts for malformed arguments, and its setup hook.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include "veltaro/plugins/native_push_plugin.hpp"
#include "veltaro/shell/app.hpp"
#include "veltaro/shell/state.hpp"
#include "veltaro/testing/fake_window.hpp"

using namespace veltaro;
using namespace veltaro::plugins;
using namespace std::chrono_literals;
using shell::Json;

namespace {

using veltaro::testing::FakeWindow;

// Counts channel sends so a test can check that no message goes out on a subscribed channel.
class CountingPage : public shell::PageLink {
 public:
  void send_channel(std::uint32_t, const Json&) override { ++sent; }
  std::atomic<int> sent{0};
};

// handled is the gate's own return value; answer is what the resolver received.
struct Result {
  bool handled = false;
  shell::Answer answer;
};

// Hands one invoke to the gate as the shell would and waits for its answer.
Result call(std::string command, Json args = Json::object(), std::string label = "main",
            std::shared_ptr<shell::PageLink> page = nullptr, bool with_state = true) {
  // Each call gets a fresh store; with_state false leaves PushState unmanaged so the shell's
  // missing-state text can be checked.
  auto state = std::make_shared<shell::StateStore>();
  if (with_state) state->manage(std::make_shared<PushState>());
  // The promise is shared with the resolver, which may answer later. The wait is bounded at 60s
  // and throws, so a missing answer fails the test instead of hanging it.
  auto promise = std::make_shared<std::promise<shell::Answer>>();
  auto future = promise->get_future();
  shell::Invoke inv;
  inv.command = std::move(command);
  inv.args = std::move(args);
  inv.window = std::make_shared<FakeWindow>(std::move(label));
  inv.page = std::move(page);
  inv.state = state;
  inv.resolver = std::make_shared<shell::Resolver>(
      [promise](shell::Answer a) { promise->set_value(std::move(a)); });
  Result r;
  r.handled = push_invoke_gate(inv);
  if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no answer");
  r.answer = future.get();
  return r;
}

// The receipt get_token and status give when their bodies run.
const Json kUnsupported = Json{{"status", "unsupported"}};

}  // namespace

// Only exact names reach a body. Near misses in case, whitespace or spelling, other plugins' names
// and a prefixed form all get the gate's error text, yet the gate still reports them as handled.
TEST(PushGate, PassesExactlyTheFiveNamesOn) {
  struct Case {
    const char* command;
    bool reaches_body;
  } cases[] = {
      {"get_token", true},   {"status", true},
      {"getToken", false},   {"GET_TOKEN", false},
      {"status ", false},    {"get_token\n", false},
      {"", false},           {"vault_get", false},
      {"set_enable", false}, {"plugin:veltaro-push|status", false},
  };
  for (const auto& c : cases) {
    auto r = call(c.command);
    EXPECT_TRUE(r.handled) << c.command;
    if (c.reaches_body) {
      EXPECT_TRUE(r.answer.ok) << c.command;
      EXPECT_EQ(r.answer.value, kUnsupported) << c.command;
    } else {
      EXPECT_FALSE(r.answer.ok) << c.command;
      EXPECT_EQ(r.answer.value, Json("Unsupported push command")) << c.command;
    }
  }
  // The handler, called directly without the gate, returns false for the near miss "getToken".
  shell::Invoke stray;
  stray.command = "getToken";
  EXPECT_FALSE(push_invoke_handler(stray));
}

// From the label "main" each command answers its receipt: kUnsupported for get_token and status,
// null for the rest. Labels must match exactly, so "Main", "main " and "" are refused like
// "settings".
TEST(PushCommands, EveryCommandAnswersItsReceiptFromMainAndTheErrorElsewhere) {
  auto page = std::make_shared<CountingPage>();
  struct Case {
    const char* command;
    Json args;
    Json want;
  } cases[] = {
      {"get_token", Json::object(), kUnsupported},
      {"status", Json::object(), kUnsupported},
      {"subscribe", Json{{"onEvent", "__CHANNEL__:7"}}, nullptr},
      {"unsubscribe", Json{{"channelId", 18446744073709551615ull}}, nullptr},
      {"unsubscribe", Json{{"channelId", 0}}, nullptr},
      {"set_enabled", Json{{"enabled", true}}, nullptr},
      {"set_enabled", Json{{"enabled", false}}, nullptr},
  };
  for (const auto& c : cases) {
    auto ok = call(c.command, c.args, "main", page);
    EXPECT_TRUE(ok.answer.ok) << c.command;
    // Comparing serialized text makes a null receipt and Json null compare equal.
    EXPECT_EQ(ok.answer.value.dump(), c.want.dump()) << c.command;
    for (const char* label : {"Main", "main ", "settings", ""}) {
      auto refused = call(c.command, c.args, label, page);
      EXPECT_FALSE(refused.answer.ok) << c.command << " from " << label;
      EXPECT_EQ(refused.answer.value, Json("Push is unavailable to this window")) << c.command;
    }
  }
  // Nothing is ever sent on a subscribed channel.
  EXPECT_EQ(page->sent.load(), 0);
}

TEST(PushCommands, MalformedArgumentsAnswerTheShellsTextAndTheBodyDoesNotRun) {
  struct Case {
    const char* command;
    Json args;
    const char* want;
  } cases[] = {
      {"subscribe", Json::object(),
       "invalid args `onEvent` for command `subscribe`: command subscribe missing required key "
       "onEvent"},
      {"subscribe", Json{{"onEvent", "7"}},
       "invalid args `onEvent` for command `subscribe`: invalid channel"},
      {"unsubscribe", Json{{"channelId", -1}},
       "invalid args `channelId` for command `unsubscribe`: invalid value: integer `-1`, expected "
       "u64"},
      {"unsubscribe", Json{{"channelId", 1.5}},
       "invalid args `channelId` for command `unsubscribe`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"set_enabled", Json{{"enabled", "true"}},
       "invalid args `enabled` for command `set_enabled`: invalid type: string, expected a "
       "boolean"},
  };
  for (const auto& c : cases) {
    // Argument errors come before the window check.
    auto r = call(c.command, c.args, "other");
    EXPECT_FALSE(r.answer.ok) << c.want;
    EXPECT_EQ(r.answer.value, Json(c.want));
  }
}

// Running setup twice must keep the very same PushState object, checked by pointer.
TEST(PushSetup, InstallsOneEmptyStateAndKeepsAnExistingOne) {
  auto state = std::make_shared<shell::StateStore>();
  shell::AppHandle app(state, std::make_shared<shell::AppContext>());
  ASSERT_TRUE(push_setup(app).has_value());
  auto first = state->get<PushState>();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(push_setup(app).has_value());
  EXPECT_EQ(state->get<PushState>(), first);

  // The descriptor has a name, no init script, and both a handler and a setup hook.
  auto plugin = push_plugin();
  EXPECT_EQ(plugin.name, "veltaro-push");
  EXPECT_FALSE(plugin.init_script.has_value());
  EXPECT_TRUE(plugin.handler && plugin.setup);

  // Without the state (setup never ran) a command answers the shell's text.
  auto r = call("status", Json::object(), "main", nullptr, /*with_state=*/false);
  EXPECT_FALSE(r.answer.ok);
  EXPECT_EQ(r.answer.value,
            Json("state not managed for field `state` on command `status`. You must call "
                 "`.manage()` before using this command"));
}
