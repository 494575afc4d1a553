// The sign-in guard: the exact forms of nonce and state, the caller check (edition, window, page
// address), and the order of an authorization request's refusals.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <stdexcept>

#include "veltaro/shell/state.hpp"
#include "veltaro/sign_in/apple_sign_in_bridge.hpp"
#include "veltaro/testing/fake_window.hpp"
#include "veltaro/testing/held_blocking_pool.hpp"

using namespace veltaro;
using namespace veltaro::sign_in;
using namespace std::chrono_literals;
using shell::Json;

namespace {

using veltaro::testing::FakeWindow;

// An admitted edition. Together with kPage and the "main" label it passes every caller check.
constexpr const char* kTeacher = "com.kestrix.veltaro.teacher";
constexpr const char* kPage = "app://localhost/index.html";
// 64 'a' is the shortest valid lower-hex nonce form. kState is exactly the 32-character minimum
// and contains both '-' and '_'.
const std::string kNonce(64, 'a');
const std::string kState = "abcdefghijklmnopqrstuvwxyz-_0123";  // 32

struct Caller {
  std::string bundle = kTeacher;
  std::string label = "main";
  // The defaults pass every check; each case changes one part.
  std::expected<std::string, std::string> url = std::string(kPage);
};

// Wires a whole invocation: a state store holding the caller's identity, a FakeWindow with the
// label and address, and a resolver that fulfils the promise. It then waits up to `bound`.
shell::Answer run(rt::Task<void> (*body)(shell::Invoke), std::string command, Json args,
                  const Caller& caller, std::chrono::milliseconds bound = 60s) {
  auto state = std::make_shared<shell::StateStore>();
  state->manage(std::make_shared<BundleIdentity>(BundleIdentity{caller.bundle}));
  // The promise is shared with the resolver, so it outlives run even if the command answers after
  // run has thrown.
  auto promise = std::make_shared<std::promise<shell::Answer>>();
  auto future = promise->get_future();
  shell::Invoke inv;
  inv.command = std::move(command);
  inv.args = std::move(args);
  inv.window = std::make_shared<FakeWindow>(caller.label, caller.url);
  inv.state = state;
  inv.resolver = std::make_shared<shell::Resolver>(
      [promise](shell::Answer a) { promise->set_value(std::move(a)); });
  // The task runs detached, so the resolver is the only way its answer gets back.
  rt::spawn_detached(body(std::move(inv)));
  // A hang becomes an exception that gtest reports as a failure, instead of blocking the suite
  // forever.
  if (future.wait_for(bound) != std::future_status::ready) throw std::runtime_error("no answer");
  return future.get();
}

shell::Answer authorize(Json request, const Caller& caller = {}) {
  // Puts the request object under the "request" key, which the command's reader looks up.
  return run(native_apple_sign_in_authorize, "native_apple_sign_in_authorize",
             Json{{"request", std::move(request)}}, caller);
}

Json request(std::string nonce, std::string state) {
  return Json{{"nonce", nonce}, {"state", state}};
}

}  // namespace

TEST(SignInForm, NonceAndStateHaveTheirExactShapes) {
  struct Case {
    std::string nonce, state;
    bool valid;
  } cases[] = {
      {kNonce, kState, true},
      {std::string(32, '0') + std::string(32, 'f'), std::string(128, 'Z'), true},
      {std::string(64, 'A'), kState, false},
      {std::string(63, 'a'), kState, false},
      {std::string(65, 'a'), kState, false},
      {std::string(63, 'a') + "g", kState, false},
      {kNonce, std::string(31, 'a'), false},
      {kNonce, std::string(129, 'a'), false},
      {kNonce, kState.substr(0, 31) + ".", false},
      {kNonce, kState.substr(0, 31) + " ", false},
      {kNonce, "", false},
  };
  // Each case is checked twice: directly on the two predicates, and through the command. A valid
  // pair is still refused, but as not configured rather than as an invalid request.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_nonce(c.nonce) && is_valid_state(c.state), c.valid)
        << c.nonce << " / " << c.state;
    auto a = authorize(request(c.nonce, c.state));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value,
              Json(c.valid ? "APPLE_SIGN_IN_NOT_CONFIGURED" : "APPLE_SIGN_IN_INVALID_REQUEST"))
        << c.nonce << " / " << c.state;
  }
}

TEST(SignInCaller, OnlyTheAppsOwnPageInMainOfAnAdmittedEditionPasses) {
  struct Case {
    const char* name;
    Caller caller;
    bool passes;
  } cases[] = {
      {"teacher", {}, true},
      {"student", {"com.kestrix.veltaro.student", "main", std::string(kPage)}, true},
      {"no path", {kTeacher, "main", std::string("app://localhost")}, true},
      {"query and fragment", {kTeacher, "main", std::string("app://localhost?x=1#y")}, true},
      {"parent", {"com.kestrix.veltaro.parent", "main", std::string(kPage)}, false},
      {"school", {"com.kestrix.veltaro.school", "main", std::string(kPage)}, false},
      {"edition case", {"com.kestrix.veltaro.Teacher", "main", std::string(kPage)}, false},
      {"other window", {kTeacher, "settings", std::string(kPage)}, false},
      {"no address", {kTeacher, "main", std::unexpected(std::string("window closed"))}, false},
      {"not an address", {kTeacher, "main", std::string("localhost/index.html")}, false},
      {"https", {kTeacher, "main", std::string("https://localhost/index.html")}, false},
      {"other host", {kTeacher, "main", std::string("app://example.com/index.html")}, false},
      {"host suffix", {kTeacher, "main", std::string("app://localhost.example/")}, false},
      {"port", {kTeacher, "main", std::string("app://localhost:8080/")}, false},
      {"user", {kTeacher, "main", std::string("app://u@localhost/")}, false},
      {"password", {kTeacher, "main", std::string("app://:p@localhost/")}, false},
      {"no authority", {kTeacher, "main", std::string("app:localhost/index.html")}, false},
      {"blank inside", {kTeacher, "main", std::string("app://localhost /")}, false},
  };
  // Each caller is run through both commands, which share one caller rule and so must agree.
  for (const auto& c : cases) {
    auto caps = run(native_apple_sign_in_capabilities, "native_apple_sign_in_capabilities",
                    Json::object(), c.caller);
    auto auth = authorize(request(kNonce, kState), c.caller);
    if (c.passes) {
      EXPECT_TRUE(caps.ok) << c.name;
      EXPECT_EQ(caps.value.dump(), Json({{"supported", true},
                                         {"available", false},
                                         {"reason", "notConfigured"},
                                         {"bundleId", c.caller.bundle}})
                                       .dump())
          << c.name;
      EXPECT_EQ(auth.value, Json("APPLE_SIGN_IN_NOT_CONFIGURED")) << c.name;
    } else {
      EXPECT_FALSE(caps.ok) << c.name;
      EXPECT_EQ(caps.value, Json("APPLE_SIGN_IN_INVALID_WINDOW")) << c.name;
      EXPECT_EQ(auth.value, Json("APPLE_SIGN_IN_INVALID_WINDOW")) << c.name;
    }
    // Authorize never succeeds for any caller; only its error text differs.
    EXPECT_FALSE(auth.ok) << c.name;
  }
}

TEST(SignInCaller, TheCheckAnswersWhileEveryBlockingThreadIsHeld) {
  // Every thread of the shared blocking pool waits, as behind a stuck
  // service, and more jobs queue behind them: the caller check needs none.
  veltaro::testing::HeldBlockingPool held;
  // The 30 s bounds here are shorter than run's default, so a check that waits on the pool fails
  // sooner.
  ASSERT_TRUE(held.wait_held(1, 30s));
  auto caps = run(native_apple_sign_in_capabilities, "native_apple_sign_in_capabilities",
                  Json::object(), Caller{}, 30s);
  EXPECT_TRUE(caps.ok) << caps.value.dump();
  auto auth = authorize(request(kNonce, kState));
  EXPECT_EQ(auth.value, Json("APPLE_SIGN_IN_NOT_CONFIGURED"));
}

TEST(SignInAuthorize, TheCallerIsCheckedBeforeTheFieldsAndTheRecordBeforeTheCaller) {
  Caller parent{"com.kestrix.veltaro.parent", "main", std::string(kPage)};
  // The parent edition fails the caller rule while the record itself is well-formed. Getting the
  // window error, not the request error, shows the caller is checked before nonce and state.
  auto a = authorize(request("bad", "bad"), parent);
  EXPECT_EQ(a.value, Json("APPLE_SIGN_IN_INVALID_WINDOW"));

  const std::string prefix =
      "invalid args `request` for command `native_apple_sign_in_authorize`: ";
  struct Case {
    Json request;
    std::string want;
  } cases[] = {
      {Json{{"nonce", kNonce}, {"state", kState}, {"extra", 1}},
       prefix + "unknown field `extra`, expected `nonce` or `state`"},
      {Json{{"nonce", kNonce}}, prefix + "missing field `state`"},
      {Json{{"state", kState}}, prefix + "missing field `nonce`"},
      {Json{{"nonce", 5}, {"state", kState}},
       prefix + "invalid type: integer `5`, expected a string"},
      {Json("text"), prefix + "invalid type: string, expected struct AuthorizeRequest"},
  };
  // With the failing parent caller, each malformed record still yields its argument error, so the
  // record is read before the caller rule runs.
  for (const auto& c : cases) {
    auto r = authorize(c.request, parent);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(c.want));
  }
  // The default caller passes, but the args lack "request", so find_arg's text follows the usual
  // prefix.
  auto missing = run(native_apple_sign_in_authorize, "native_apple_sign_in_authorize",
                     Json::object(), Caller{});
  EXPECT_EQ(missing.value,
            Json("invalid args `request` for command `native_apple_sign_in_authorize`: command "
                 "native_apple_sign_in_authorize missing required key request"));
}
