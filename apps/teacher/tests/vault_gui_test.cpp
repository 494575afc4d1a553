// The vault as the page uses it: the real application in a real web view,
// its keychain store on a private gnome-keyring-daemon that the process
// environment points at. The token never appears in the test's output: it
// is compared, never printed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "teacher_gui.hpp"
#include "veltaro/keychain/secret_service.hpp"
#include "veltaro/support/json.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/teacher/app.hpp"
#include "veltaro/testing/gui.hpp"
#include "veltaro/testing/keyring_session.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using shell::Json;

namespace {

// The one item of the teacher edition as other programs see it.
const KeyringSession::Attributes kItem = {{"xdg:schema", std::string(keychain::kSchemaName)},
                                          {"service", "com.kestrix.veltaro.teacher"},
                                          {"account", "prod|teacher"}};

// The operands are compared with == inside EXPECT_TRUE, so a failure prints only the fixed message
// and neither value, which EXPECT_EQ would print.
#define EXPECT_SAME_SECRET(a, b) EXPECT_TRUE((a) == (b)) << "the token differs (value not shown)"

// Wall-clock milliseconds since the Unix epoch, read just before and just after a put so that the
// stored saved_at can be checked to lie between them.
std::uint64_t unix_millis_now() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// One keyring daemon and one page serve every test in the suite. They are created once in
// SetUpTestSuite and reached through the static pointers, so each test must leave the store empty
// for the next one.
class VaultGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The GUI environment first (it points the session bus nowhere), then
    // the keyring's bus over it, before the application and its store exist.
    GuiSession::init_process();
    keyring_ = new KeyringSession();
    keyring_->export_to_process();
    auto builder = teacher::make_builder();
    auto app = builder.build(teacher::build_app_context(teacher::asset_table()));
    ASSERT_TRUE(app.has_value()) << app.error();
    session_ = new GuiSession(*app);
    ASSERT_TRUE(session_->wait_loaded());
  }
  static void TearDownTestSuite() {
    // Teardown runs in the reverse order of creation: the page and its application go before the
    // keyring daemon that their store was pointed at.
    delete session_;
    session_ = nullptr;
    delete keyring_;
    keyring_ = nullptr;
  }
  // This runs after every test, so any keyring prompt raised during that test fails that test.
  void TearDown() override {
    EXPECT_FALSE(keyring_->prompter_started()) << "something asked the user";
  }

  static GuiSession& page() { return *session_; }
  static KeyringSession& keyring() { return *keyring_; }
  static inline GuiSession* session_ = nullptr;
  static inline KeyringSession* keyring_ = nullptr;

  // {"ok", "value"} of one call from the page. Only for answers that carry
  // no token: a failed expectation prints them.
  static Json invoke(const std::string& command, const std::string& args = "{}") {
    return invoke_from_page(page(), command, args);
  }
  // Expected answers are built in the same {"ok", "value"} shape that invoke returns. For example,
  // code("absent") gives {"ok":false,"value":{"code":"absent"}}.
  static Json ok(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
  static Json code(std::string_view c) {
    return Json{{"ok", false}, {"value", {{"code", std::string(c)}}}};
  }

  // The stored record, read from the keyring by a connection of our own.
  static Json stored_record() {
    auto found = keyring().search(kItem);
    // Unless exactly one unlocked item and no locked item match, the result is a null Json.
    // Duplicates or a locked item therefore fail the callers' is_object check.
    if (found.unlocked.size() != 1 || !found.locked.empty()) return Json();
    auto bytes = keyring().read_item(found.unlocked.front());
    // The item's bytes are parsed strictly, and a parse failure also gives a null Json.
    auto record = support::parse_json_strict(std::string(bytes.begin(), bytes.end()));
    return record ? *record : Json();
  }
};

TEST_F(VaultGui, PutThenGetRoundTripsTheRecordThroughTheKeyring) {
  // The store is empty at the start because every test in this suite ends by deleting the item it
  // put.
  ASSERT_EQ(invoke("plugin:vault|vault_status"),
            ok({{"state", "absent"}, {"backend", "keychain"}}));
  ASSERT_EQ(invoke("plugin:vault|vault_get"), code("absent"));

  // Non-ASCII in every field: the record crosses the page, the IPC and the
  // keyring as UTF-8.
  const std::string token = "vt." + support::new_v4().canonical() + ".令牌✓";
  const std::string user = "教师-" + support::new_v4().canonical();
  const std::string school = "第一中学/一班";
  const std::uint64_t before = unix_millis_now();
  Json put = invoke("plugin:vault|vault_put",
                    Json{{"token", token}, {"user_id", user}, {"school_id", school}}.dump());
  const std::uint64_t after = unix_millis_now();
  EXPECT_TRUE(put == ok({{"ok", true}})) << "vault_put did not answer {\"ok\":true}";

  // The page is called directly rather than through invoke. The answer carries the token, and it
  // must not pass through an expectation that prints it.
  auto got =
      page().run("return await window.__VELTARO_IPC__.invoke('plugin:vault|vault_get', {});");
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->ok) << "vault_get refused";
  Json& record = got->value;
  std::vector<std::string> keys;
  // Keys are collected in iteration order and compared as a list, so a missing, extra or misplaced
  // field fails.
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "user_id", "school_id", "saved_at"}));
  ASSERT_TRUE(record["token"].is_string());
  EXPECT_SAME_SECRET(record["token"].get<std::string>(), token);
  EXPECT_EQ(record["user_id"], user);
  EXPECT_EQ(record["school_id"], school);
  ASSERT_TRUE(record["saved_at"].is_number_unsigned());
  const auto saved_at = record["saved_at"].get<std::uint64_t>();
  // The put is bracketed by the two clock readings. For example, with before=1000 and after=1012,
  // a saved_at of 1005 passes and 1013 fails.
  EXPECT_GE(saved_at, before);
  EXPECT_LE(saved_at, after);

  // What other programs find: one item, the compact record of version 1.
  Json stored = stored_record();
  ASSERT_TRUE(stored.is_object()) << "no single readable item in the keyring";
  keys.clear();
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "token", "user_id", "school_id", "saved_at"}));
  EXPECT_EQ(stored["v"], 1);
  // value() turns a missing token into an empty string, so the comparison fails rather than
  // throwing.
  EXPECT_SAME_SECRET(stored.value("token", std::string()), token);
  EXPECT_EQ(stored["user_id"], user);
  EXPECT_EQ(stored["school_id"], school);
  EXPECT_EQ(stored["saved_at"], saved_at);

  EXPECT_EQ(invoke("plugin:vault|vault_status"),
            ok({{"state", "present"}, {"backend", "keychain"}}));

  // A second put replaces the one item; the page's own token generator and
  // comparison keep the value inside the page.
  Json replaced = page().value(R"(
    const ipc = window.__VELTARO_IPC__;
    const token = 'page.' + crypto.randomUUID();
    const put = await ipc.invoke('plugin:vault|vault_put', { token, user_id: 'u-2', school_id: 's-2' });
    const got = await ipc.invoke('plugin:vault|vault_get', {});
    return { put, same: got.token === token, user_id: got.user_id, school_id: got.school_id };
  )");
  EXPECT_EQ(
      replaced,
      (Json{{"put", {{"ok", true}}}, {"same", true}, {"user_id", "u-2"}, {"school_id", "s-2"}}));
  // total() counts both locked and unlocked matches, so the second put must have replaced the
  // first item rather than added another.
  EXPECT_EQ(keyring().search(kItem).total(), 1u);

  EXPECT_EQ(invoke("plugin:vault|vault_delete"), ok({{"ok", true}, {"existed", true}}));
  EXPECT_EQ(keyring().search(kItem).total(), 0u);
  // Deleting an absent item still answers ok and reports existed as false.
  EXPECT_EQ(invoke("plugin:vault|vault_delete"), ok({{"ok", true}, {"existed", false}}));
  EXPECT_EQ(invoke("plugin:vault|vault_status"),
            ok({{"state", "absent"}, {"backend", "keychain"}}));
  EXPECT_EQ(invoke("plugin:vault|vault_get"), code("absent"));
}

TEST_F(VaultGui, RefusalsReachThePageAsTheirCodesAndStoreNothing) {
  // Each "师" is three UTF-8 bytes, so this id is one character over the 128-character limit that
  // the accepted put further down reaches.
  const std::string long_id = [] {
    std::string s;
    for (int i = 0; i < 129; ++i) s += "师";  // 129 characters, 387 bytes
    return s;
  }();
  // Each case's args are page JavaScript pasted into the call. Unquoted keys are accepted, and
  // 't'.repeat(16385) is evaluated in the page to one token of 16385 characters.
  struct Case {
    const char* command;
    std::string args;
    Json answer;
  } cases[] = {
      {"plugin:vault|vault_put", R"({ token: 't', user_id: '', school_id: 's' })",
       code("write_failed")},
      {"plugin:vault|vault_put", R"({ token: 't', user_id: 'u' })", code("write_failed")},
      {"plugin:vault|vault_put", R"({ token: 't', user_id: 'u', school_id: 's', extra: 1 })",
       code("write_failed")},
      {"plugin:vault|vault_put", R"({ token: 't', user_id: 'a\tb', school_id: 's' })",
       code("write_failed")},
      {"plugin:vault|vault_put",
       Json{{"token", "t"}, {"user_id", long_id}, {"school_id", "s"}}.dump(), code("write_failed")},
      {"plugin:vault|vault_put", R"({ token: 't'.repeat(16385), user_id: 'u', school_id: 's' })",
       code("write_failed")},
      {"plugin:vault|vault_get", R"({ any: true })", code("denied")},
      {"plugin:vault|vault_status", R"({ any: true })", code("denied")},
      {"plugin:vault|vault_delete", R"({ any: true })", code("denied")},
      {"plugin:vault|vault_list", "{}",
       Json{{"ok", false}, {"value", "Command plugin:vault|vault_list not allowed by ACL"}}},
  };
  for (const auto& c : cases) {
    // Only the first 80 characters of the args go into a failure message, which keeps the long
    // cases readable.
    EXPECT_EQ(invoke(c.command, c.args), c.answer) << c.command << " " << c.args.substr(0, 80);
  }
  // After all the refusals, no item has been written.
  EXPECT_EQ(keyring().search(kItem).total(), 0u);

  // At the limits the same shapes are stored: 128 characters, an empty token.
  const std::string id128 = long_id.substr(0, 128 * 3);
  EXPECT_EQ(invoke("plugin:vault|vault_put",
                   Json{{"token", ""}, {"user_id", id128}, {"school_id", "s"}}.dump()),
            ok({{"ok", true}}));
  Json got = invoke("plugin:vault|vault_get");
  EXPECT_EQ(got["value"]["user_id"], id128);
  EXPECT_EQ(got["value"]["token"], "");
  EXPECT_EQ(invoke("plugin:vault|vault_delete"), ok({{"ok", true}, {"existed", true}}));
}

TEST_F(VaultGui, ALockedKeyringAnswersLockedKeepsTheItemAndPromptsNobody) {
  ASSERT_EQ(page().value(R"(
    window.__kept = 'kept.' + crypto.randomUUID();
    return await window.__VELTARO_IPC__.invoke('plugin:vault|vault_put', { token: window.__kept, user_id: 'u', school_id: 's' });
  )"),
            (Json{{"ok", true}}));
  // The collection is locked while the item exists. Every vault call must then answer "locked"
  // instead of asking for an unlock, and TearDown checks that no prompt started.
  keyring().lock_default_collection();
  EXPECT_EQ(invoke("plugin:vault|vault_status"),
            ok({{"state", "locked"}, {"backend", "keychain"}}));
  EXPECT_EQ(invoke("plugin:vault|vault_get"), code("locked"));
  EXPECT_EQ(invoke("plugin:vault|vault_put", R"({ token: 'other', user_id: 'u', school_id: 's' })"),
            code("locked"));
  EXPECT_EQ(invoke("plugin:vault|vault_delete"), code("locked"));
  // After unlocking, the token kept in window.__kept is compared inside the page, so it never
  // reaches the test's output.
  keyring().unlock_default_collection();
  EXPECT_EQ(page().value(R"(
    const got = await window.__VELTARO_IPC__.invoke('plugin:vault|vault_get', {});
    return got.token === window.__kept;
  )"),
            true);
  // Deleting the item leaves the shared store empty for the next test.
  EXPECT_EQ(invoke("plugin:vault|vault_delete"), ok({{"ok", true}, {"existed", true}}));
}

}  // namespace
