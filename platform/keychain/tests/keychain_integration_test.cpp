// The Secret Service keychain against a real gnome-keyring-daemon on a
// private bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "veltaro/keychain/secret_service.hpp"
#include "veltaro/testing/keyring_session.hpp"

namespace veltaro::keychain {
namespace {

using testing::KeyringOptions;
using testing::KeyringSession;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text(const SecretBytes& b) { return std::string(b.begin(), b.end()); }
std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

const ItemQuery kQuery{"com.kestrix.veltaro.teacher", "prod|teacher"};

KeyringSession::Attributes attributes_of(const ItemQuery& q) {
  return {{"xdg:schema", std::string(kSchemaName)}, {"service", q.service}, {"account", q.account}};
}

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  KeyringSession session_;
  // The per-call limit is not what these tests are about: a daemon on a
  // loaded machine must not be cut off.
  SecretServiceKeychain kc_{session_.bus_address(), std::chrono::minutes(2)};
};

TEST_F(SecretServiceKeychainTest, AddCopyUpdateDelete) {
  SecretBytes data;
  EXPECT_EQ(kc_.copy_matching(kQuery, data), errSecItemNotFound);
  EXPECT_EQ(kc_.update(kQuery, bytes("first")), errSecItemNotFound);
  EXPECT_EQ(session_.search(attributes_of(kQuery)).total(), 0u) << "update must not create";

  ASSERT_EQ(kc_.add(kQuery, bytes("first")), errSecSuccess);
  EXPECT_EQ(kc_.add(kQuery, bytes("second")), errSecDuplicateItem);
  ASSERT_EQ(kc_.copy_matching(kQuery, data), errSecSuccess);
  EXPECT_EQ(text(data), "first");

  // The item is ours by schema, service and account, and only that identity.
  auto found = session_.search(attributes_of(kQuery));
  ASSERT_EQ(found.unlocked.size(), 1u);
  EXPECT_EQ(text(session_.read_item(found.unlocked[0])), "first");
  EXPECT_EQ(kc_.copy_matching({kQuery.service, "prod|student"}, data), errSecItemNotFound);

  ASSERT_EQ(kc_.update(kQuery, bytes(std::string_view("\0binary\xff", 8))), errSecSuccess);
  ASSERT_EQ(kc_.copy_matching(kQuery, data), errSecSuccess);
  EXPECT_EQ(text(data), std::string("\0binary\xff", 8));

  EXPECT_EQ(kc_.delete_item(kQuery), errSecSuccess);
  EXPECT_EQ(kc_.delete_item(kQuery), errSecItemNotFound);
  EXPECT_EQ(kc_.copy_matching(kQuery, data), errSecItemNotFound);
  EXPECT_FALSE(session_.prompter_started());
}

TEST_F(SecretServiceKeychainTest, EmptyDataIsReadAsEmpty) {
  ASSERT_EQ(kc_.add(kQuery, {}), errSecSuccess);
  SecretBytes data{1, 2, 3};
  ASSERT_EQ(kc_.copy_matching(kQuery, data), errSecSuccess);
  EXPECT_TRUE(data.empty());
}

TEST_F(SecretServiceKeychainTest, TwinsNewestCountsAndWritesRemoveTheRest) {
  session_.create_item(attributes_of(kQuery), bytes("older"));
  session_.create_item(attributes_of(kQuery), bytes("newer"));
  ASSERT_EQ(session_.search(attributes_of(kQuery)).total(), 2u);

  SecretBytes data;
  ASSERT_EQ(kc_.copy_matching(kQuery, data), errSecSuccess);
  EXPECT_EQ(text(data), "newer");
  EXPECT_EQ(kc_.add(kQuery, bytes("x")), errSecDuplicateItem);

  ASSERT_EQ(kc_.update(kQuery, bytes("written")), errSecSuccess);
  auto found = session_.search(attributes_of(kQuery));
  ASSERT_EQ(found.unlocked.size(), 1u);
  EXPECT_EQ(text(session_.read_item(found.unlocked[0])), "written");

  session_.create_item(attributes_of(kQuery), bytes("twin"));
  EXPECT_EQ(kc_.delete_item(kQuery), errSecSuccess);
  EXPECT_EQ(session_.search(attributes_of(kQuery)).total(), 0u);
}

TEST_F(SecretServiceKeychainTest, LockedAnswersInteractionNotAllowedAndNeverPrompts) {
  ASSERT_EQ(kc_.add(kQuery, bytes("kept")), errSecSuccess);
  session_.lock_default_collection();

  SecretBytes data;
  const ItemQuery other{kQuery.service, "prod|student"};
  EXPECT_EQ(kc_.copy_matching(kQuery, data), errSecInteractionNotAllowed);
  EXPECT_EQ(kc_.update(kQuery, bytes("changed")), errSecInteractionNotAllowed);
  EXPECT_EQ(kc_.add(kQuery, bytes("changed")), errSecInteractionNotAllowed);
  EXPECT_EQ(kc_.add(other, bytes("new")),
            errSecInteractionNotAllowed);  // into the locked collection
  EXPECT_EQ(kc_.delete_item(kQuery), errSecInteractionNotAllowed);
  EXPECT_FALSE(session_.prompter_started());

  auto found = session_.search(attributes_of(kQuery));
  EXPECT_EQ(found.locked.size(), 1u);
  EXPECT_EQ(session_.search(attributes_of(other)).total(), 0u);
  session_.unlock_default_collection();
  ASSERT_EQ(kc_.copy_matching(kQuery, data), errSecSuccess);
  EXPECT_EQ(text(data), "kept");
}

TEST_F(SecretServiceKeychainTest, LockedCollectionWithoutTheItemIsLockedNotMissing) {
  // A search may not show what a locked collection holds: nothing found in
  // a locked keyring says nothing about the item.
  session_.lock_default_collection();
  SecretBytes data;
  EXPECT_EQ(kc_.copy_matching(kQuery, data), errSecInteractionNotAllowed);
  EXPECT_EQ(kc_.update(kQuery, bytes("x")), errSecInteractionNotAllowed);
  EXPECT_EQ(kc_.delete_item(kQuery), errSecInteractionNotAllowed);
  EXPECT_EQ(kc_.add(kQuery, bytes("x")), errSecInteractionNotAllowed);
  EXPECT_FALSE(session_.prompter_started());
  session_.unlock_default_collection();
  EXPECT_EQ(kc_.copy_matching(kQuery, data), errSecItemNotFound);
}

TEST_F(SecretServiceKeychainTest, FakePrompterRecordsAPrompt) {
  // The marker the other tests rely on really appears when a prompt starts.
  session_.lock_default_collection();
  EXPECT_FALSE(session_.prompter_started());
  EXPECT_TRUE(session_.provoke_prompt());
}

TEST_F(SecretServiceKeychainTest, NoDefaultCollection) {
  session_.delete_default_collection();
  EXPECT_EQ(kc_.add(kQuery, bytes("x")), errSecNoDefaultKeychain);
  EXPECT_FALSE(session_.prompter_started());
}

TEST(SecretServiceKeychainAbsent, NoSecretServiceOnTheBus) {
  KeyringSession session(KeyringOptions{.secret_service = false});
  SecretServiceKeychain kc(session.bus_address());
  SecretBytes data;
  EXPECT_EQ(kc.copy_matching(kQuery, data), errSecNotAvailable);
  EXPECT_EQ(kc.add(kQuery, bytes("x")), errSecNotAvailable);
  EXPECT_EQ(kc.update(kQuery, bytes("x")), errSecNotAvailable);
  EXPECT_EQ(kc.delete_item(kQuery), errSecNotAvailable);
  EXPECT_FALSE(session.prompter_started());
}

TEST(SecretServiceKeychainAbsent, NoBus) {
  SecretServiceKeychain kc("unix:path=/nonexistent/veltaro-bus");
  SecretBytes data;
  EXPECT_EQ(kc.copy_matching(kQuery, data), errSecNotAvailable);
  EXPECT_EQ(kc.delete_item(kQuery), errSecNotAvailable);
}

// A daemon that stops answering: every operation, connecting included, ends
// at its time limit as "no keychain", and the next call after the daemon
// resumes works again.
TEST(SecretServiceKeychainStuck, StoppedBusOrKeyringEndsAtTheTimeLimit) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  constexpr auto kLimit = 300ms;
  // Generous: the point is that the call ends, not how fast a loaded
  // machine schedules it.
  constexpr auto kBound = kLimit + 10s;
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
    SecretServiceKeychain kc(session.bus_address(), kLimit);
    SecretServiceKeychain patient(session.bus_address());
    ASSERT_EQ(patient.add(kQuery, bytes("kept")), errSecSuccess) << d.name;
    (session.*d.freeze)();
    SecretBytes data;
    const std::function<Status()> ops[] = {
        [&] { return kc.copy_matching(kQuery, data); },
        [&] { return kc.update(kQuery, bytes("changed")); },
        [&] {
          return kc.add({kQuery.service, "prod|student"}, bytes("new"));
        },
        [&] { return kc.delete_item(kQuery); },
    };
    for (std::size_t i = 0; i < std::size(ops); ++i) {
      const auto start = Clock::now();
      EXPECT_EQ(ops[i](), errSecNotAvailable) << d.name << " op " << i;
      EXPECT_LT(Clock::now() - start, kBound) << d.name << " op " << i;
    }
    (session.*d.thaw)();
    ASSERT_EQ(patient.copy_matching(kQuery, data), errSecSuccess) << d.name;
    EXPECT_EQ(text(data), "kept") << d.name;
  }
}

// The daemon keeps state for every client connection it has seen: calls
// share one. A call cut off at its limit gives it up, and the call after the
// daemon resumes opens a fresh one.
TEST(SecretServiceKeychainConnection, CallsShareOneConnectionUntilOneIsCutOff) {
  using namespace std::chrono_literals;
  KeyringSession session;
  SecretServiceKeychain kc(session.bus_address(), 500ms);
  // Connections the bus accepted between two readings, the second reading's
  // own excluded.
  std::uint64_t last = session.connection_serial();
  auto opened = [&] {
    const std::uint64_t now = session.connection_serial();
    const std::uint64_t count = now - last - 1;
    last = now;
    return count;
  };
  SecretBytes data;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(kc.add(kQuery, bytes("v")), errSecSuccess) << i;
    ASSERT_EQ(kc.update(kQuery, bytes("w")), errSecSuccess) << i;
    ASSERT_EQ(kc.copy_matching(kQuery, data), errSecSuccess) << i;
    ASSERT_EQ(kc.delete_item(kQuery), errSecSuccess) << i;
    ASSERT_EQ(kc.copy_matching(kQuery, data), errSecItemNotFound) << i;
  }
  EXPECT_EQ(opened(), 1u);

  // Answers about the item keep the connection (the fixture's own control
  // calls open connections of their own, so the reading follows them).
  session.lock_default_collection();
  last = session.connection_serial();
  EXPECT_EQ(kc.copy_matching(kQuery, data), errSecInteractionNotAllowed);
  EXPECT_EQ(opened(), 0u);
  session.unlock_default_collection();
  last = session.connection_serial();

  session.freeze_keyring();
  EXPECT_EQ(kc.copy_matching(kQuery, data), errSecNotAvailable);
  EXPECT_NE(kc.last_cut_off(), std::chrono::steady_clock::time_point{});
  session.thaw_keyring();
  ASSERT_EQ(kc.add(kQuery, bytes("after")), errSecSuccess);
  ASSERT_EQ(kc.copy_matching(kQuery, data), errSecSuccess);
  EXPECT_EQ(text(data), "after");
  EXPECT_EQ(opened(), 1u);
}

// A restarted daemon knows nothing of the old one's sessions: the kept
// connection is left for a fresh one, and the first call already works.
TEST(SecretServiceKeychainConnection, RestartedDaemonIsFoundAgain) {
  KeyringSession session;
  SecretServiceKeychain kc(session.bus_address(), std::chrono::minutes(2));
  ASSERT_EQ(kc.add(kQuery, bytes("kept")), errSecSuccess);
  SecretBytes data;
  ASSERT_EQ(kc.copy_matching(kQuery, data), errSecSuccess);
  session.restart_keyring();
  ASSERT_EQ(kc.copy_matching(kQuery, data), errSecSuccess);
  EXPECT_EQ(text(data), "kept");
  ASSERT_EQ(kc.update(kQuery, bytes("again")), errSecSuccess);
  ASSERT_EQ(kc.copy_matching(kQuery, data), errSecSuccess);
  EXPECT_EQ(text(data), "again");
}

TEST(SecretServiceKeychainEnvironment, FindsTheSessionBusOfTheEnvironment) {
  KeyringSession session;
  session.export_to_process();
  SecretServiceKeychain kc;
  ASSERT_EQ(kc.add(kQuery, bytes("env")), errSecSuccess);
  SecretBytes data;
  ASSERT_EQ(kc.copy_matching(kQuery, data), errSecSuccess);
  EXPECT_EQ(text(data), "env");

  // Without a bus address and without a bus socket in the runtime folder
  // there is no keyring; no bus is launched.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(kc.copy_matching(kQuery, data), errSecNotAvailable);
}

}  // namespace
}  // namespace veltaro::keychain
