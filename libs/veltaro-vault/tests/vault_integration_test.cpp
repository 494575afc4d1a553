// The vault plugin against a real gnome-keyring-daemon in a private D-Bus
// session: the commands as the page calls them, the item as other programs
// see it, and no prompt ever.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "vault_test_support.hpp"
#include "veltaro/keychain/secret_service.hpp"
#include "veltaro/shell/app.hpp"
#include "veltaro/testing/keyring_session.hpp"
#include "veltaro/vault/vault_plugin.hpp"

namespace veltaro::vault {
namespace {

using namespace veltaro::vault::test;
using testing::KeyringOptions;
using testing::KeyringSession;

const KeyringSession::Attributes kItem = {{"xdg:schema", std::string(keychain::kSchemaName)},
                                          {"service", "com.kestrix.veltaro.teacher"},
                                          {"account", "prod|teacher"}};

const Json kAbsent = Json{{"state", "absent"}, {"backend", "keychain"}};
const Json kPresent = Json{{"state", "present"}, {"backend", "keychain"}};
const Json kLocked = Json{{"state", "locked"}, {"backend", "keychain"}};

// The shell's managed state with the vault of the teacher edition on the
// session's keyring.
std::shared_ptr<shell::StateStore> vault_on(
    const KeyringSession& session,
    std::chrono::milliseconds limit = keychain::kKeychainCallTimeout) {
  auto state = std::make_shared<shell::StateStore>();
  auto keychain = std::make_shared<keychain::SecretServiceKeychain>(session.bus_address(), limit);
  state->manage(
      new_vault_state("com.kestrix.veltaro.teacher", std::make_shared<KeychainStore>(keychain)));
  return state;
}

class VaultKeyringTest : public ::testing::Test {
 protected:
  KeyringSession session_;
  std::shared_ptr<shell::StateStore> state_ = vault_on(session_);

  Json ok(const std::string& command, Json args = Json::object()) {
    auto a = call_vault(state_, command, std::move(args));
    EXPECT_TRUE(a.ok) << command << " answered " << (a.ok ? std::string("ok") : a.value.dump());
    return a.value;
  }
  Json err(const std::string& command, Json args = Json::object()) {
    auto a = call_vault(state_, command, std::move(args));
    EXPECT_FALSE(a.ok) << command;
    return a.ok ? Json() : a.value;
  }
  void TearDown() override { EXPECT_FALSE(session_.prompter_started()) << "a prompt was started"; }
};

TEST_F(VaultKeyringTest, RoundTripReplaceAndDeleteTwice) {
  EXPECT_EQ(ok("vault_status"), kAbsent);
  EXPECT_EQ(err("vault_get"), code("absent"));

  EXPECT_EQ(ok("vault_put", put_args("first-token", "user-1", "school-1")), (Json{{"ok", true}}));
  EXPECT_EQ(ok("vault_put", put_args("second-token", "user-2", "school-2")), (Json{{"ok", true}}));
  EXPECT_EQ(ok("vault_status"), kPresent);
  Json got = ok("vault_get");
  EXPECT_SAME_SECRET(got["token"], "second-token");
  EXPECT_EQ(got["user_id"], "user-2");
  EXPECT_EQ(got["school_id"], "school-2");

  // One item, holding exactly the compact record.
  auto found = session_.search(kItem);
  ASSERT_EQ(found.unlocked.size(), 1u);
  auto raw = session_.read_item(found.unlocked[0]);
  const std::string expected =
      R"({"v":1,"token":"second-token","user_id":"user-2","school_id":"school-2","saved_at":)" +
      std::to_string(got["saved_at"].get<std::uint64_t>()) + "}";
  EXPECT_SAME_SECRET(std::string(raw.begin(), raw.end()), expected);

  EXPECT_EQ(ok("vault_delete"), (Json{{"ok", true}, {"existed", true}}));
  EXPECT_EQ(ok("vault_delete"), (Json{{"ok", true}, {"existed", false}}));
  EXPECT_EQ(err("vault_get"), code("absent"));
  EXPECT_EQ(session_.search(kItem).total(), 0u);
}

TEST_F(VaultKeyringTest, ItemWrittenByAnotherProgramIsJudgedOnlyOnceRead) {
  const std::string_view corrupt[] = {
      "not a record",
      R"({"v":2,"token":"t","user_id":"u","school_id":"s","saved_at":1})",
      R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":1,"more":true})",
  };
  for (auto data : corrupt) {
    ASSERT_EQ(session_.store_from_other_process(kItem, data), 0);
    ASSERT_EQ(session_.search(kItem).total(), 1u);
    EXPECT_EQ(ok("vault_status"), kPresent) << data;  // status does not parse
    EXPECT_EQ(err("vault_get"), code("corrupt")) << data;
    EXPECT_EQ(session_.search(kItem).total(), 0u) << data;
    EXPECT_EQ(err("vault_get"), code("absent")) << data;
  }
  // A well-formed record from elsewhere reads like our own.
  ASSERT_EQ(session_.store_from_other_process(
                kItem, R"({"v":1,"token":"outside","user_id":"u","school_id":"s","saved_at":42})"),
            0);
  Json got = ok("vault_get");
  EXPECT_SAME_SECRET(got["token"], "outside");
  EXPECT_EQ(got["saved_at"], 42);
}

TEST_F(VaultKeyringTest, LockedKeyringAnswersLockedAndKeepsTheItem) {
  ok("vault_put", put_args("kept-token", "u", "s"));
  session_.lock_default_collection();

  EXPECT_EQ(ok("vault_status"), kLocked);
  EXPECT_EQ(err("vault_get"), code("locked"));
  EXPECT_EQ(err("vault_put", put_args("other-token", "u", "s")), code("locked"));
  EXPECT_EQ(err("vault_delete"), code("locked"));
  EXPECT_FALSE(session_.prompter_started());
  EXPECT_EQ(session_.search(kItem).locked.size(), 1u);

  session_.unlock_default_collection();
  Json got = ok("vault_get");
  EXPECT_SAME_SECRET(got["token"], "kept-token");
}

TEST_F(VaultKeyringTest, LockedKeyringWithoutAnItemIsLockedForAllFour) {
  session_.lock_default_collection();
  EXPECT_EQ(ok("vault_status"), kLocked);
  EXPECT_EQ(err("vault_get"), code("locked"));
  EXPECT_EQ(err("vault_delete"), code("locked"));
  EXPECT_EQ(err("vault_put", put_args("t", "u", "s")), code("locked"));
  session_.unlock_default_collection();
  EXPECT_EQ(session_.search(kItem).total(), 0u);
  EXPECT_EQ(ok("vault_status"), kAbsent);
}

TEST_F(VaultKeyringTest, TwinItemsFromElsewhereNewestWinsAndPutLeavesOne) {
  auto record = [](std::string_view token) {
    return R"({"v":1,"token":")" + std::string(token) +
           R"(","user_id":"u","school_id":"s","saved_at":1})";
  };
  auto as_bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string older = record("older"), newer = record("newer");
  session_.create_item(kItem, as_bytes(older));
  session_.create_item(kItem, as_bytes(newer));
  Json got = ok("vault_get");
  EXPECT_SAME_SECRET(got["token"], "newer");
  ok("vault_put", put_args("mine", "u", "s"));
  EXPECT_EQ(session_.search(kItem).total(), 1u);
  EXPECT_SAME_SECRET(ok("vault_get")["token"], "mine");
}

TEST(VaultNoKeyring, NoSecretServiceIsLockedNeverAbsent) {
  KeyringSession session(KeyringOptions{.secret_service = false});
  auto state = vault_on(session);
  EXPECT_EQ(call_vault(state, "vault_status").value, kLocked);
  EXPECT_EQ(call_vault(state, "vault_get").value, code("locked"));
  EXPECT_EQ(call_vault(state, "vault_put", put_args("t", "u", "s")).value, code("locked"));
  EXPECT_EQ(call_vault(state, "vault_delete").value, code("locked"));
  EXPECT_FALSE(session.prompter_started());
}

// A bus or keyring daemon that stops answering mid-session: every queued
// command answers as for an unavailable keychain, each within its time
// limit, and the vault works again once the daemon resumes.
TEST(VaultStuckKeyring, StoppedDaemonAnswersLockedInBoundedTime) {
  using namespace std::chrono_literals;
  constexpr auto kLimit = 200ms;
  struct Daemon {
    const char* name;
    void (KeyringSession::*freeze)();
    void (KeyringSession::*thaw)();
  };
  const Daemon daemons[] = {
      {"bus", &KeyringSession::freeze_bus, &KeyringSession::thaw_bus},
      {"keyring", &KeyringSession::freeze_keyring, &KeyringSession::thaw_keyring}};
  for (const auto& d : daemons) {
    KeyringSession session;
    // The short limit only for the calls to the stopped daemon; the others
    // must not depend on how fast a loaded machine answers.
    auto state = vault_on(session, kLimit);
    auto patient = vault_on(session);
    ASSERT_TRUE(call_vault(patient, "vault_put", put_args("kept-token", "u", "s")).ok) << d.name;
    (session.*d.freeze)();
    std::vector<std::future<shell::Answer>> answers;
    answers.push_back(start_vault(state, "vault_status"));
    answers.push_back(start_vault(state, "vault_get"));
    answers.push_back(start_vault(state, "vault_put", put_args("new-token", "u", "s")));
    answers.push_back(start_vault(state, "vault_delete"));
    // At most two keychain calls per command (put: update and add), each
    // cut at the limit; the rest is slack for a loaded machine.
    const Json expected[] = {kLocked, code("locked"), code("locked"), code("locked")};
    for (std::size_t i = 0; i < answers.size(); ++i) {
      ASSERT_EQ(answers[i].wait_for(8 * kLimit + 20s), std::future_status::ready)
          << d.name << " call " << i;
      EXPECT_EQ(answers[i].get().value, expected[i]) << d.name << " call " << i;
    }
    (session.*d.thaw)();
    auto got = call_vault(patient, "vault_get");
    ASSERT_TRUE(got.ok) << d.name;
    EXPECT_SAME_SECRET(got.value["token"], "kept-token");
    EXPECT_FALSE(session.prompter_started());
  }
}

// Calls queued behind one that is cut off at its limit answer at once: a
// stopped daemon costs the whole queue about one limit, not one each. The
// next call made afterwards tries the keyring again and finds it back.
TEST(VaultStuckKeyring, QueueBehindACutOffCallAnswersAtOnce) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // Long enough that the whole queue is in place before the first call is
  // cut off, and that the call after the daemon resumes meets it even on a
  // loaded machine; one limit per queued call would be 48 s.
  constexpr auto kLimit = 2s;
  constexpr int kCalls = 24;
  constexpr auto kBound = 10 * kLimit;
  struct Daemon {
    const char* name;
    void (KeyringSession::*freeze)();
    void (KeyringSession::*thaw)();
  };
  const Daemon daemons[] = {
      {"bus", &KeyringSession::freeze_bus, &KeyringSession::thaw_bus},
      {"keyring", &KeyringSession::freeze_keyring, &KeyringSession::thaw_keyring}};
  for (const auto& d : daemons) {
    KeyringSession session;
    auto state = vault_on(session, kLimit);
    ASSERT_TRUE(call_vault(state, "vault_put", put_args("kept-token", "u", "s")).ok) << d.name;
    (session.*d.freeze)();
    const auto start = Clock::now();
    const char* commands[] = {"vault_status", "vault_get", "vault_delete", "vault_put"};
    std::vector<std::future<shell::Answer>> answers;
    for (int i = 0; i < kCalls; ++i) {
      const std::string command = commands[i % 4];
      answers.push_back(start_vault(
          state, command, command == "vault_put" ? put_args("t", "u", "s") : Json::object()));
    }
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_EQ(answers[i].wait_until(start + kBound), std::future_status::ready)
          << d.name << " call " << i;
      EXPECT_EQ(answers[i].get().value, i % 4 == 0 ? kLocked : code("locked"))
          << d.name << " call " << i;
    }
    (session.*d.thaw)();
    auto got = call_vault(state, "vault_get");
    ASSERT_TRUE(got.ok) << d.name << " " << (got.ok ? "" : got.value.dump());
    EXPECT_SAME_SECRET(got.value["token"], "kept-token");
    EXPECT_FALSE(session.prompter_started());
  }
}

// Many vault calls over one keyring connection (the daemon keeps state for
// every connection it has seen); a frozen daemon answers the whole queue
// "locked" at once after the first call is cut off, and after it resumes the
// next call succeeds on a fresh connection.
TEST(VaultKeyringConnection, OneConnectionForTheDayAndAFreshOneAfterACutOff) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // Long enough that the queue is in place before the first call is cut off
  // on a loaded machine; one limit per queued call would be 12 s.
  constexpr auto kLimit = 1s;
  constexpr int kQueued = 12;
  KeyringSession session;
  auto state = vault_on(session, kLimit);
  std::uint64_t last = session.connection_serial();
  // Connections the bus accepted since the last reading, this reading's own
  // excluded.
  auto opened = [&] {
    const std::uint64_t now = session.connection_serial();
    const std::uint64_t count = now - last - 1;
    last = now;
    return count;
  };

  for (int i = 0; i < 200; ++i) {
    switch (i % 4) {
      case 0:
        ASSERT_TRUE(
            call_vault(state, "vault_put", put_args("token-" + std::to_string(i), "u", "s")).ok)
            << i;
        break;
      case 1:
        ASSERT_EQ(call_vault(state, "vault_status").value, kPresent) << i;
        break;
      case 2:
        ASSERT_TRUE(call_vault(state, "vault_get").ok) << i;
        break;
      default:
        ASSERT_EQ(call_vault(state, "vault_delete").value, (Json{{"ok", true}, {"existed", true}}))
            << i;
        break;
    }
  }
  EXPECT_EQ(opened(), 1u);
  ASSERT_TRUE(call_vault(state, "vault_put", put_args("kept-token", "u", "s")).ok);

  session.freeze_keyring();
  const auto start = Clock::now();
  std::vector<std::future<shell::Answer>> answers;
  for (int i = 0; i < kQueued; ++i)
    answers.push_back(start_vault(state, i % 2 ? "vault_get" : "vault_status"));
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_EQ(answers[i].wait_until(start + 6 * kLimit), std::future_status::ready) << i;
    EXPECT_EQ(answers[i].get().value, i % 2 ? code("locked") : kLocked) << i;
  }
  EXPECT_EQ(opened(), 0u) << "the queue behind the cut-off call never reached the keyring";

  session.thaw_keyring();
  auto got = call_vault(state, "vault_get");
  ASSERT_TRUE(got.ok) << got.value.dump();
  EXPECT_SAME_SECRET(got.value["token"], "kept-token");
  EXPECT_EQ(opened(), 1u);
  EXPECT_FALSE(session.prompter_started());
}

TEST(VaultAppProcess, SetupHookUsesTheSessionOfTheEnvironment) {
  // As in the application: the hook installs the keychain store, which
  // finds the keyring through the process environment.
  KeyringSession session;
  session.export_to_process();
  auto state = std::make_shared<shell::StateStore>();
  auto ctx = std::make_shared<shell::AppContext>();
  ctx->identifier = "com.kestrix.veltaro.teacher";
  shell::AppHandle handle(state, ctx);
  ASSERT_TRUE(vault_plugin().setup(handle));

  ASSERT_TRUE(call_vault(state, "vault_put", put_args("app-token", "u", "s")).ok);
  auto got = call_vault(state, "vault_get");
  ASSERT_TRUE(got.ok);
  EXPECT_SAME_SECRET(got.value["token"], "app-token");
  EXPECT_EQ(session.search(kItem).unlocked.size(), 1u);
  EXPECT_FALSE(session.prompter_started());
}

}  // namespace
}  // namespace veltaro::vault
