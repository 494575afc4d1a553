// The vault with the in-memory keychain: edition table, status mapping,
// record rules and boundaries, every outcome of the commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vault_test_support.hpp"
#include "veltaro/keychain/memory_keychain.hpp"
#include "veltaro/shell/app.hpp"
#include "veltaro/vault/record.hpp"
#include "veltaro/vault/store.hpp"
#include "veltaro/vault/vault_plugin.hpp"

namespace veltaro::vault {
namespace {

using keychain::MemoryKeychain;
using Op = keychain::MemoryKeychain::Op;
using namespace veltaro::vault::test;
using namespace veltaro::keychain;

// Bundle identifier of the teacher edition. The edition table maps it to account "prod|teacher",
// and MemoryVault and the queue and concurrency tests build their vault state from it.
constexpr std::string_view kTeacher = "com.kestrix.veltaro.teacher";
// Fixed milliseconds handed to run_vault_put so written records are the same on every run.
// RoundTripReplaceDelete uses kSavedAt + 1 so the second put can be told from the first.
constexpr std::uint64_t kSavedAt = 1700000000123;

// Views the string's characters as bytes without copying. The span borrows s, so the string must
// outlive every use of the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Copies the bytes into an ordinary string so tests can compare them with EXPECT_EQ.
std::string text(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

// Builds PutArgs as the argument parser would. The defaults "u-1" and "s-1" are valid ids, so a
// row fails only on the field it changes.
PutArgs make_put(std::string token, std::string user = "u-1", std::string school = "s-1") {
  PutArgs a;
  a.token = SecretString(token.begin(), token.end());
  a.user_id = std::move(user);
  a.school_id = std::move(school);
  return a;
}

// A teacher-edition vault over an in-memory keychain.
struct MemoryVault {
  // Kept as its own pointer so tests can plant raw items, inject failures and count calls behind
  // the store's back.
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::shared_ptr<VaultState> state =
      new_vault_state(kTeacher, std::make_shared<KeychainStore>(keychain));
  // The item identity the teacher vault uses: the bundle as service and "prod|teacher" as account.
  // store_raw and has_item use it directly, bypassing the record code.
  const ItemQuery query{std::string(kTeacher), "prod|teacher"};

  // Plants the bytes exactly as given, without write_record. This models items in other formats or
  // written by other programs.
  void store_raw(std::string_view data) { keychain->put_raw(query, bytes(data)); }
  bool has_item() const { return keychain->raw(query).has_value(); }
};

// Only the four exact identifiers map to a key. Different case, a trailing space, a bare prefix
// and the empty string all give none. For each mapped key, the base query's service is the bundle
// itself.
TEST(VaultEdition, TableAndKeychainIdentity) {
  struct Row {
    std::string_view bundle;
    std::optional<std::string_view> account;
  };
  const Row rows[] = {
      {"com.kestrix.veltaro.teacher", "prod|teacher"},
      {"com.kestrix.veltaro.student", "prod|student"},
      {"com.kestrix.veltaro.parent", "prod|parent"},
      {"com.kestrix.veltaro.school", "prod|admin"},
      {"com.kestrix.veltaro.Teacher", std::nullopt},
      {"com.kestrix.veltaro.teacher ", std::nullopt},
      {"com.kestrix.veltaro", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    auto key = vault_key_for(row.bundle);
    // ASSERT rather than EXPECT: if a row mapped unexpectedly, the dereference of row.account
    // below would read an empty optional.
    ASSERT_EQ(key.has_value(), row.account.has_value()) << row.bundle;
    if (!key) continue;
    auto q = keychain_base_query(*key);
    EXPECT_EQ(q.service, row.bundle);
    EXPECT_EQ(q.account, *row.account);
  }
}

// Interaction-not-allowed and not-available mean locked. Entitlement, auth, cancel and no-access
// mean denied. Decode means corrupt. Every other status, including the unknown 12345, falls to
// other.
TEST(VaultStore, KeychainStatusMapping) {
  struct Row {
    Status status;
    StoreError kind;
  };
  const Row rows[] = {
      {errSecInteractionNotAllowed, StoreError::locked},
      {errSecNotAvailable, StoreError::locked},
      {errSecMissingEntitlement, StoreError::denied},
      {errSecAuthFailed, StoreError::denied},
      {errSecUserCanceled, StoreError::denied},
      {errSecNoAccessForItem, StoreError::denied},
      {errSecDecode, StoreError::corrupt},
      {errSecInternalComponent, StoreError::other},
      {errSecDuplicateItem, StoreError::other},
      {errSecNoDefaultKeychain, StoreError::other},
      {errSecParam, StoreError::other},
      {12345, StoreError::other},
  };
  for (const auto& row : rows) EXPECT_EQ(keychain_error_kind(row.status), row.kind) << row.status;
  // Pins the numeric values of the constants, so a change to their definitions shows here.
  // errSecItemNotFound is pinned but not in the table: the store turns it into absence rather than
  // an error, as the remove-then-get check below shows.
  EXPECT_EQ(errSecInteractionNotAllowed, -25308);
  EXPECT_EQ(errSecNotAvailable, -25291);
  EXPECT_EQ(errSecMissingEntitlement, -34018);
  EXPECT_EQ(errSecAuthFailed, -25293);
  EXPECT_EQ(errSecUserCanceled, -128);
  EXPECT_EQ(errSecNoAccessForItem, -25243);
  EXPECT_EQ(errSecDecode, -26275);
  EXPECT_EQ(errSecItemNotFound, -25300);
}

// The first put's update finds nothing, so an add follows, giving one of each. The second put's
// update succeeds, so add stays at one. remove answers true only when an item was deleted.
TEST(VaultStore, PutUpdatesFirstAndAddsOnlyWhenMissing) {
  auto kc = std::make_shared<MemoryKeychain>();
  KeychainStore store(kc);
  const VaultKey key = *vault_key_for(kTeacher);
  ASSERT_TRUE(store.put(key, bytes("one")));
  EXPECT_EQ(kc->calls(Op::update), 1u);
  EXPECT_EQ(kc->calls(Op::add), 1u);
  ASSERT_TRUE(store.put(key, bytes("two")));
  EXPECT_EQ(kc->calls(Op::update), 2u);
  EXPECT_EQ(kc->calls(Op::add), 1u);
  auto got = store.get(key);
  // get answers an expected holding an optional: the outer part carries a keychain error, the
  // inner part carries presence. Both must hold here.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(text(**got), "two");
  EXPECT_EQ(store.remove(key), (std::expected<bool, StoreError>(true)));
  EXPECT_EQ(store.remove(key), (std::expected<bool, StoreError>(false)));
  auto gone = store.get(key);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

// Ids are checked per character, not per byte. They are refused when empty, longer than 128
// characters, containing C0 or C1 controls or DEL, or not valid UTF-8. U+00A0 and four-byte
// characters pass.
TEST(VaultRecord, IdRule) {
  // "学" is three bytes, so 128 copies are 384 bytes yet still within the 128-character limit.
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Row {
    std::string id;
    bool valid;
  };
  const Row rows[] = {
      {"a", true},
      {repeat("a", 128), true},
      {repeat("a", 129), false},
      {repeat("学", 128), true},  // counted in characters, not bytes
      {repeat("学", 129), false},
      {"", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\xc2\x80", false},  // U+0080
      {"a\xc2\x9f", false},  // U+009F
      {"a\xc2\xa0", true},   // U+00A0
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc0\xaf", false},      // overlong
      {"\xed\xa0\x80", false},  // surrogate
  };
  // Only the size is printed, because ids in these rows hold control and invalid bytes.
  for (const auto& row : rows) EXPECT_EQ(is_valid_vault_id(row.id), row.valid) << row.id.size();
}

TEST(VaultRecord, WritesCompactJsonInFieldOrder) {
  Record r;
  r.token = "t\"\\\n\x01/é";
  r.user_id = "u";
  r.school_id = "s";
  r.saved_at = kSavedAt;
  EXPECT_EQ(
      text(write_record(r)),
      R"({"v":1,"token":"t\"\\\n\u0001/é","user_id":"u","school_id":"s","saved_at":1700000000123})");
  auto back = read_record(write_record(r));
  ASSERT_TRUE(back);
  EXPECT_SAME_SECRET(back->token, r.token);
}

// Key order and surrounding white space are free, and a five-element array in field order is also
// read. Unknown, missing or duplicate keys, wrong types, negative or fractional saved_at, leading
// zeros, trailing commas or text, a BOM and invalid UTF-8 are refused. saved_at takes up to the
// largest unsigned 64-bit value. Escaped key names match after unescaping.
TEST(VaultRecord, ReadAcceptsExactlyTheFiveFields) {
  struct Row {
    std::string_view json;
    bool readable;
  };
  const Row rows[] = {
      {R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":5})", true},
      {R"( {"saved_at":5,"school_id":"s","user_id":"u","token":"t","v":1} )", true},
      {R"([1,"t","u","s",5])", true},
      {R"({"v":2,"token":"t","user_id":"u","school_id":"s","saved_at":5})",
       true},  // read; refused later
      {R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":5,"x":0})", false},
      {R"({"v":1,"token":"t","user_id":"u","school_id":"s"})", false},
      {R"({"v":1,"token":"t","token":"t","user_id":"u","school_id":"s","saved_at":5})", false},
      {R"({"v":1,"token":7,"user_id":"u","school_id":"s","saved_at":5})", false},
      {R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":-1})", false},
      {R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":5.0})", false},
      {R"({"v":256,"token":"t","user_id":"u","school_id":"s","saved_at":5})", false},
      {R"({"v":"1","token":"t","user_id":"u","school_id":"s","saved_at":5})", false},
      {R"([1,"t","u","s"])", false},
      {R"([1,"t","u","s",5,6])", false},
      {R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":5} x)", false},
      {"\xEF\xBB\xBF{\"v\":1,\"token\":\"t\",\"user_id\":\"u\",\"school_id\":\"s\",\"saved_at\":5}",
       false},
      {"{\"v\":1,\"token\":\"\xff\",\"user_id\":\"u\",\"school_id\":\"s\",\"saved_at\":5}", false},
      {"not json", false},
      {"\"text\"", false},
      {R"({"v":1,"token":{"nested":"t"},"user_id":"u","school_id":"s","saved_at":5})", false},
      {R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":5,})", false},
      {R"({"v":01,"token":"t","user_id":"u","school_id":"s","saved_at":5})", false},
      {R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":18446744073709551616})",
       false},
      {R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":18446744073709551615})",
       true},
      {R"({"\u0076":1,"token":"t","user_id":"u","school_id":"s","saved_at":5})", true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(read_record(bytes(row.json)).has_value(), row.readable) << row.json;

  // Another program's item nested as deep as the size limit allows is
  // refused at its first nested byte.
  const std::string deep = "[" + std::string(kVaultRecordMaxBytes - 1, '[');
  // One bracket plus kVaultRecordMaxBytes - 1 more makes the input exactly the size limit, so the
  // size check passes and it is the nesting that must refuse it.
  EXPECT_FALSE(read_record(bytes(deep)));
}

// Before any put, status says absent and get errors with absent. The second put replaces the
// first. delete reports whether an item existed: true, then false.
TEST(VaultCommands, RoundTripReplaceDelete) {
  MemoryVault v;
  EXPECT_EQ(*run_vault_status(*v.state), (Json{{"state", "absent"}, {"backend", "keychain"}}));
  EXPECT_EQ(run_vault_get(*v.state).error(), VaultErrorKind::absent);
  ASSERT_EQ(*run_vault_put(*v.state, make_put("first"), kSavedAt), (Json{{"ok", true}}));
  ASSERT_EQ(*run_vault_put(*v.state, make_put("second", "u-2", "s-2"), kSavedAt + 1),
            (Json{{"ok", true}}));
  EXPECT_EQ(*run_vault_status(*v.state), (Json{{"state", "present"}, {"backend", "keychain"}}));
  auto got = run_vault_get(*v.state);
  ASSERT_TRUE(got);
  EXPECT_SAME_SECRET((*got)["token"], "second");
  EXPECT_EQ((*got)["user_id"], "u-2");
  EXPECT_EQ((*got)["school_id"], "s-2");
  EXPECT_EQ((*got)["saved_at"], kSavedAt + 1);
  // Four fields: token, user_id, school_id and saved_at. The record's version v is not part of the
  // answer.
  EXPECT_EQ(got->size(), 4u);
  EXPECT_EQ(*run_vault_delete(*v.state), (Json{{"ok", true}, {"existed", true}}));
  EXPECT_EQ(*run_vault_delete(*v.state), (Json{{"ok", true}, {"existed", false}}));
  EXPECT_EQ(run_vault_get(*v.state).error(), VaultErrorKind::absent);
}

// The probe's size is the record without token characters, so fits is the longest token whose
// record is exactly kVaultRecordMaxBytes. One more x is refused. This holds because 'x' needs no
// escaping and takes one byte.
TEST(VaultCommands, PutBoundaries) {
  Record probe;
  probe.user_id = "u-1";
  probe.school_id = "s-1";
  probe.saved_at = kSavedAt;
  const std::size_t overhead = write_record(probe).size();
  const std::string fits(kVaultRecordMaxBytes - overhead, 'x');

  struct Row {
    std::string token, user, school;
    bool stored;
  };
  const Row rows[] = {
      {fits, "u-1", "s-1", true},
      {fits + "x", "u-1", "s-1", false},
      {"", "u-1", "s-1", true},  // a token may be empty
      {"t", std::string(128, 'u'), "s", true},
      {"t", std::string(129, 'u'), "s", false},
      {"t", "u", "", false},
      {"t", "u\t", "s", false},
  };
  // A fresh vault per row lets has_item show that a refused put left nothing behind.
  for (const auto& row : rows) {
    MemoryVault v;
    auto put = run_vault_put(*v.state, make_put(row.token, row.user, row.school), kSavedAt);
    EXPECT_EQ(put.has_value(), row.stored) << row.token.size() << " " << row.user.size();
    if (!put) {
      // Every refusal in these rows, whether for size or an id, answers write_failed.
      EXPECT_EQ(put.error(), VaultErrorKind::write_failed);
    }
    EXPECT_EQ(v.has_item(), row.stored);
    if (row.stored) {
      EXPECT_LE(v.keychain->raw(v.query)->size(), kVaultRecordMaxBytes);
      auto got = run_vault_get(*v.state);
      ASSERT_TRUE(got);
      EXPECT_SAME_SECRET((*got)["token"], row.token);
    }
  }
}

// Each item fails a record rule: v 2, an extra field, a tab in user_id, an empty school_id, or not
// JSON. The first get answers corrupt and deletes the item, so the second get answers absent.
TEST(VaultCommands, UnreadableItemIsDeletedOnRead) {
  const std::string_view good = R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":5})";
  const std::string_view items[] = {
      R"({"v":2,"token":"t","user_id":"u","school_id":"s","saved_at":5})",
      R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":5,"extra":1})",
      "{\"v\":1,\"token\":\"t\",\"user_id\":\"u\\tx\",\"school_id\":\"s\",\"saved_at\":5}",
      R"({"v":1,"token":"t","user_id":"u","school_id":"","saved_at":5})",
      "garbage",
  };
  for (auto item : items) {
    MemoryVault v;
    v.store_raw(item);
    // Status does not parse: any non-empty item is present.
    EXPECT_EQ((*run_vault_status(*v.state))["state"], "present") << item;
    EXPECT_EQ(run_vault_get(*v.state).error(), VaultErrorKind::corrupt) << item;
    EXPECT_FALSE(v.has_item()) << item;
    EXPECT_EQ(run_vault_get(*v.state).error(), VaultErrorKind::absent) << item;
  }
  // Size limits: empty and one byte over.
  for (std::size_t size : {std::size_t{0}, kVaultRecordMaxBytes + 1}) {
    MemoryVault v;
    std::string padded(good);
    // A size of 0 empties the item. Limit + 1 keeps the good JSON and appends spaces, so the item
    // still parses and only its size is over.
    padded.resize(size, ' ');
    if (size > 0) padded.replace(0, good.size(), good);
    v.store_raw(padded);
    EXPECT_EQ(run_vault_get(*v.state).error(), VaultErrorKind::corrupt) << size;
    EXPECT_FALSE(v.has_item()) << size;
  }
  // Exactly at the limit (trailing white space is valid JSON) it reads.
  MemoryVault v;
  std::string padded(good);
  // Padded to exactly kVaultRecordMaxBytes it still reads, so the limit is inclusive.
  padded.resize(kVaultRecordMaxBytes, ' ');
  v.store_raw(padded);
  EXPECT_TRUE(run_vault_get(*v.state).has_value());
}

// With an item present and every keychain call failing, locked statuses make status succeed with
// "locked" and the other commands error with locked. Other statuses, even errSecInternalComponent
// which maps to other, give denied for status and get and write_failed for put and delete. The
// item always survives.
TEST(VaultCommands, KeychainFailuresNeverReadAsAbsentOrCorrupt) {
  struct Row {
    Status status;
    Json state_answer;  // vault_status: a success value or an error
    bool status_ok;
    VaultErrorKind get, put, del;
    bool item_kept;
  };
  const Row rows[] = {
      {errSecInteractionNotAllowed,
       {{"state", "locked"}, {"backend", "keychain"}},
       true,
       VaultErrorKind::locked,
       VaultErrorKind::locked,
       VaultErrorKind::locked,
       true},
      {errSecNotAvailable,
       {{"state", "locked"}, {"backend", "keychain"}},
       true,
       VaultErrorKind::locked,
       VaultErrorKind::locked,
       VaultErrorKind::locked,
       true},
      {errSecAuthFailed, code("denied"), false, VaultErrorKind::denied,
       VaultErrorKind::write_failed, VaultErrorKind::write_failed, true},
      {errSecMissingEntitlement, code("denied"), false, VaultErrorKind::denied,
       VaultErrorKind::write_failed, VaultErrorKind::write_failed, true},
      // A transient failure of the bus or the service: nothing was read, so
      // nothing is deleted.
      {errSecInternalComponent, code("denied"), false, VaultErrorKind::denied,
       VaultErrorKind::write_failed, VaultErrorKind::write_failed, true},
  };
  for (const auto& row : rows) {
    MemoryVault v;
    v.store_raw(R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":5})");
    // Set after store_raw so that planting the item itself succeeds.
    v.keychain->fail_all(row.status);
    auto status = run_vault_status(*v.state);
    if (row.status_ok)
      EXPECT_EQ(*status, row.state_answer) << row.status;
    else
      EXPECT_EQ(vault_error_json(status.error()), row.state_answer) << row.status;
    EXPECT_EQ(run_vault_get(*v.state).error(), row.get) << row.status;
    EXPECT_EQ(run_vault_put(*v.state, make_put("new"), kSavedAt).error(), row.put) << row.status;
    EXPECT_EQ(run_vault_delete(*v.state).error(), row.del) << row.status;
    EXPECT_EQ(v.has_item(), row.item_kept) << row.status;
    // Clearing the failures shows the original token still reads: no failure deleted or replaced
    // it.
    v.keychain->fail_all(errSecSuccess);
    auto got = run_vault_get(*v.state);
    ASSERT_TRUE(got) << row.status;
    EXPECT_SAME_SECRET((*got)["token"], "t");
  }
}

// errSecDecode fails only copy_matching, so the deletion that follows still goes through. Unlike
// an unparsable item, which status reports as present, this makes both status and get answer
// corrupt.
TEST(VaultCommands, UndecodableDataIsCorruptAndDeleted) {
  for (bool via_status : {true, false}) {
    MemoryVault v;
    v.store_raw("x");
    v.keychain->fail(Op::copy_matching, errSecDecode);
    auto r = via_status ? run_vault_status(*v.state) : run_vault_get(*v.state);
    EXPECT_EQ(r.error(), VaultErrorKind::corrupt);
    EXPECT_FALSE(v.has_item());
  }
}

// A bundle outside the table gets a state with no key. Status still succeeds, reporting
// unsupported and backend none, and each other command errors with unsupported.
TEST(VaultCommands, UnknownEditionIsUnsupported) {
  auto state = new_vault_state("com.kestrix.veltaro.unknown",
                               std::make_shared<KeychainStore>(std::make_shared<MemoryKeychain>()));
  EXPECT_EQ(*run_vault_status(*state), (Json{{"state", "unsupported"}, {"backend", "none"}}));
  EXPECT_EQ(run_vault_get(*state).error(), VaultErrorKind::unsupported);
  EXPECT_EQ(run_vault_put(*state, make_put("t"), kSavedAt).error(), VaultErrorKind::unsupported);
  EXPECT_EQ(run_vault_delete(*state).error(), VaultErrorKind::unsupported);
}

TEST(VaultCommands, BrokenLockAnswersWriteFailed) {
  MemoryVault v;
  v.store_raw(R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":5})");
  { v.state->slots().lock()->poison(); }
  // The braces end the guard before the commands run, so they meet the poisoned lock itself. Each
  // command answers write_failed before any keychain read, as the zero copy_matching count and the
  // kept item show.
  EXPECT_EQ(run_vault_status(*v.state).error(), VaultErrorKind::write_failed);
  EXPECT_EQ(run_vault_get(*v.state).error(), VaultErrorKind::write_failed);
  EXPECT_EQ(run_vault_put(*v.state, make_put("t"), kSavedAt).error(), VaultErrorKind::write_failed);
  EXPECT_EQ(run_vault_delete(*v.state).error(), VaultErrorKind::write_failed);
  EXPECT_EQ(v.keychain->calls(Op::copy_matching), 0u);
  EXPECT_TRUE(v.has_item());
}

TEST(VaultArgs, ArgumentsAreExactFlatRecords) {
  auto read = parse_put_args(
      bytes(R"( {"school_id":"s","token":"secret-\u00e9\ud83d\ude00","user_id":"u"} )"));
  ASSERT_TRUE(read);
  // The expected bytes are the UTF-8 encoding of the escapes, with the surrogate pair joined into
  // one four-byte character.
  EXPECT_SAME_SECRET(read->token, SecretString("secret-\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_EQ(read->user_id, "u");
  EXPECT_EQ(read->school_id, "s");
  ASSERT_TRUE(parse_put_args(bytes(R"({"token":"","user_id":"u","school_id":"s"})")));

  const std::string_view bad[] = {
      R"({"token":"t","user_id":"u"})",
      R"({"token":"t","user_id":"u","school_id":"s","extra":1})",
      R"({"token":"t","user_id":"u","school_id":"s","token":"t"})",
      R"({"token":1,"user_id":"u","school_id":"s"})",
      R"({"token":"t","user_id":null,"school_id":"s"})",
      R"({"token":["t"],"user_id":"u","school_id":"s"})",
      R"({"token":"t","user_id":"u","school_id":"s"} {})",
      R"({"token":"\ud800","user_id":"u","school_id":"s"})",
      R"({"token":"\x","user_id":"u","school_id":"s"})",
      "{\"token\":\"t\tab\",\"user_id\":\"u\",\"school_id\":\"s\"}",
      "{\"token\":\"\xff\",\"user_id\":\"u\",\"school_id\":\"s\"}",
      R"(["t","u","s"])",
      R"({"token":"t","user_id":"u","school_id":"s")",
      "",
  };
  // Refused bodies include a lone surrogate escape, an unknown escape, a raw tab, an invalid byte,
  // a trailing second value, an unterminated object and an empty body.
  for (auto args : bad) EXPECT_FALSE(parse_put_args(bytes(args))) << args;

  // parse_no_args takes only an empty object, with white space allowed around and inside it. null,
  // an array and a second object are refused.
  EXPECT_TRUE(parse_no_args(bytes("{}")));
  EXPECT_TRUE(parse_no_args(bytes(" { } ")));
  for (std::string_view args : {R"({"token":"t"})", "[]", "{", "", "null", "{}{}"})
    EXPECT_FALSE(parse_no_args(bytes(args))) << args;
}

// A keychain whose every call waits until released, as a keyring that has
// stopped answering; counts how many calls are inside at once.
class StuckKeychain final : public keychain::Keychain {
 public:
  // All four operations go through wait, so each call blocks until release.
  Status copy_matching(const ItemQuery&, SecretBytes&) override { return wait(); }
  Status add(const ItemQuery&, std::span<const std::uint8_t>) override { return wait(); }
  Status update(const ItemQuery&, std::span<const std::uint8_t>) override { return wait(); }
  Status delete_item(const ItemQuery&) override { return wait(); }

  // Wakes every waiter, both calls blocked in wait and a test in wait_entered.
  void release() {
    std::lock_guard g(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Answers false if fewer than n calls have entered within limit.
  bool wait_entered(int n, std::chrono::seconds limit) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, limit, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard g(mutex_);
    return entered_;
  }
  int most_inside() {
    std::lock_guard g(mutex_);
    return most_inside_;
  }

 private:
  // Counts the entry and notifies so wait_entered can see it, then blocks until released. It
  // returns errSecItemNotFound, so each call ends as if the item were absent.
  Status wait() {
    std::unique_lock g(mutex_);
    ++entered_;
    // A value of 2 or more here would mean two vault calls were inside the keychain at once.
    most_inside_ = std::max(most_inside_, ++inside_);
    changed_.notify_all();
    changed_.wait(g, [&] { return released_; });
    --inside_;
    return errSecItemNotFound;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int entered_ = 0, inside_ = 0, most_inside_ = 0;
};

// The first of 24 queued commands blocks in the keychain. A task posted to the shared blocking
// pool still runs, so queued vault commands are not each holding a pool thread. After release,
// every command answers, one at a time.
TEST(VaultConcurrency, QueuedCommandsHoldNoSharedThreadAndNeverOverlap) {
  using namespace std::chrono_literals;
  auto keychain = std::make_shared<StuckKeychain>();
  auto state = std::make_shared<shell::StateStore>();
  state->manage(new_vault_state(kTeacher, std::make_shared<KeychainStore>(keychain)));

  // More commands than the shared blocking pool has threads.
  constexpr int kCalls = 24;
  const char* commands[] = {"vault_status", "vault_get", "vault_delete"};
  std::vector<std::future<shell::Answer>> answers;
  // i % 3 cycles the three no-argument commands, eight calls each.
  for (int i = 0; i < kCalls; ++i) answers.push_back(start_vault(state, commands[i % 3]));
  // Waits until one call is blocked, so the pool check below runs while the vault is stuck.
  ASSERT_TRUE(keychain->wait_entered(1, 60s));

  // Work of other families still gets a pool thread while the vault waits.
  auto ran = std::make_shared<std::promise<void>>();
  asio::post(rt::Runtime::global().blocking_pool(), [ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(60s), std::future_status::ready);

  keychain->release();
  for (auto& a : answers) ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
  // All 24 calls reached the keychain. None was answered without its own call.
  EXPECT_EQ(keychain->entered(), kCalls);
  EXPECT_EQ(keychain->most_inside(), 1);
}

// A keychain that, while stuck, gives every call up as cut off at its limit.
class CutOffKeychain final : public keychain::Keychain {
 public:
  Status copy_matching(const ItemQuery&, SecretBytes&) override { return enter(); }
  Status add(const ItemQuery&, std::span<const std::uint8_t>) override { return enter(); }
  Status update(const ItemQuery&, std::span<const std::uint8_t>) override { return enter(); }
  Status delete_item(const ItemQuery&) override { return enter(); }
  // Reports when a call was last cut off. The vault compares this with a command's queue time.
  std::chrono::steady_clock::time_point last_cut_off() const override { return last_cut_off_; }

  // While true, each call stamps now as the cut-off time and returns errSecNotAvailable, which
  // maps to locked.
  bool stuck = true;
  // Counts every entry, stuck or not, so tests can show that a command skipped the keychain.
  int calls = 0;

 private:
  Status enter() {
    ++calls;
    if (!stuck) return errSecItemNotFound;
    last_cut_off_ = std::chrono::steady_clock::now();
    return errSecNotAvailable;
  }
  std::chrono::steady_clock::time_point last_cut_off_{};
};

// A command queued before the latest cut-off answers locked without calling the keychain, even
// after the keychain recovers. Argument checks still run first and keep their own error.
TEST(VaultQueue, CommandsQueuedBeforeACutOffAnswerLockedWithoutACall) {
  auto keychain = std::make_shared<CutOffKeychain>();
  auto state = new_vault_state(kTeacher, std::make_shared<KeychainStore>(keychain));
  // Taken before the first call, so the cut-off stamped during that call is later than this queue
  // time.
  const auto queued = QueueClock::now();
  EXPECT_EQ(run_vault_get(*state, queued), std::unexpected(VaultErrorKind::locked));
  ASSERT_EQ(keychain->calls, 1);

  // Waiting since before the cut-off: answered at once, the keyring untouched.
  keychain->stuck = false;
  EXPECT_EQ(*run_vault_status(*state, queued),
            (Json{{"state", "locked"}, {"backend", "keychain"}}));
  EXPECT_EQ(run_vault_get(*state, queued), std::unexpected(VaultErrorKind::locked));
  EXPECT_EQ(run_vault_put(*state, make_put("t"), kSavedAt, queued),
            std::unexpected(VaultErrorKind::locked));
  EXPECT_EQ(run_vault_delete(*state, queued), std::unexpected(VaultErrorKind::locked));
  // Refusals that need no keychain keep their own answer.
  EXPECT_EQ(run_vault_put(*state, make_put("t", ""), kSavedAt, queued),
            std::unexpected(VaultErrorKind::write_failed));
  // Still one: none of the five commands above reached the keychain.
  EXPECT_EQ(keychain->calls, 1);

  // A command queued after the cut-off tries the keyring again.
  EXPECT_EQ(run_vault_get(*state, QueueClock::now()), std::unexpected(VaultErrorKind::absent));
  // With no queue time given, delete also reaches the keychain, making the third call.
  EXPECT_EQ(*run_vault_delete(*state), (Json{{"ok", true}, {"existed", false}}));
  EXPECT_EQ(keychain->calls, 3);
}

// vault_ is declared before state_, so it is built first. The lambda that initialises state_ reads
// vault_.state, which relies on that order.
class VaultGateTest : public ::testing::Test {
 protected:
  MemoryVault vault_;
  std::shared_ptr<shell::StateStore> state_ = [this] {
    auto s = std::make_shared<shell::StateStore>();
    s->manage(vault_.state);
    return s;
  }();
};

TEST_F(VaultGateTest, RoundTripThroughTheGate) {
  // The gate stamps saved_at itself from wall_clock_millis, so the test can bound it only between
  // the times taken before and after the calls.
  const std::uint64_t before = wall_clock_millis();
  auto put = call_vault(state_, "vault_put", put_args("gate-token", "u", "s"));
  ASSERT_TRUE(put.ok);
  EXPECT_EQ(put.value, (Json{{"ok", true}}));
  auto got = call_vault(state_, "vault_get");
  ASSERT_TRUE(got.ok) << got.value.dump();
  EXPECT_SAME_SECRET(got.value["token"], "gate-token");
  EXPECT_GE(got.value["saved_at"].get<std::uint64_t>(), before);
  EXPECT_LE(got.value["saved_at"].get<std::uint64_t>(), wall_clock_millis());
  auto status = call_vault(state_, "vault_status");
  EXPECT_EQ(status.value, (Json{{"state", "present"}, {"backend", "keychain"}}));
  auto del = call_vault(state_, "vault_delete");
  EXPECT_EQ(del.value, (Json{{"ok", true}, {"existed", true}}));
}

// Calls from a window other than "main" are denied for every command. Arguments to no-argument
// commands are denied. Malformed put arguments answer write_failed, and unknown names, including
// different case and the empty name, answer unsupported.
TEST_F(VaultGateTest, CallerAndArgumentChecks) {
  vault_.store_raw(R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":5})");
  struct Row {
    std::string command;
    Json args;
    std::string label;
    Json error;
  };
  const Row rows[] = {
      {"vault_status", Json::object(), "other", code("denied")},
      {"vault_get", Json::object(), "other", code("denied")},
      {"vault_put", put_args("t", "u", "s"), "other", code("denied")},
      {"vault_delete", Json::object(), "other", code("denied")},
      {"vault_status", Json{{"x", 1}}, "main", code("denied")},
      {"vault_get", Json{{"token", "t"}}, "main", code("denied")},
      {"vault_delete", Json{{"x", nullptr}}, "main", code("denied")},
      {"vault_put", Json{{"token", "t"}, {"user_id", "u"}}, "main", code("write_failed")},
      {"vault_put", Json{{"token", "t"}, {"user_id", "u"}, {"school_id", "s"}, {"v", 1}}, "main",
       code("write_failed")},
      {"vault_put", Json{{"token", 5}, {"user_id", "u"}, {"school_id", "s"}}, "main",
       code("write_failed")},
      {"vault_put", put_args("t", std::string(129, 'u'), "s"), "main", code("write_failed")},
      {"vault_list", Json::object(), "main", code("unsupported")},
      {"VAULT_GET", Json::object(), "main", code("unsupported")},
      {"", Json::object(), "main", code("unsupported")},
  };
  for (const auto& row : rows) {
    auto a = call_vault(state_, row.command, row.args, row.label);
    EXPECT_FALSE(a.ok) << row.command;
    // The whole error JSON is compared, so an answer with any extra field fails.
    EXPECT_EQ(a.value, row.error) << row.command << " " << row.args.dump();
  }
  // Nothing was changed by any refused call.
  auto got = call_vault(state_, "vault_get");
  ASSERT_TRUE(got.ok) << got.value.dump();
  EXPECT_SAME_SECRET(got.value["token"], "t");
}

// Without a managed VaultState, the gate answers the shell's own text rather than a vault code.
// Only its prefix is checked.
TEST(VaultGate, MissingStateAnswersTheShellsText) {
  auto state = std::make_shared<shell::StateStore>();
  auto a = call_vault(state, "vault_status");
  EXPECT_FALSE(a.ok);
  ASSERT_TRUE(a.value.is_string());
  EXPECT_TRUE(a.value.get<std::string>().starts_with("state not managed for field")) << a.value;
}

TEST(VaultSetup, HookPicksTheEditionAndKeepsAManagedState) {
  // Runs the plugin's setup for an app with this identifier, then returns the VaultState that the
  // store now manages.
  auto run_hook = [](std::string identifier, std::shared_ptr<shell::StateStore> state) {
    auto ctx = std::make_shared<shell::AppContext>();
    ctx->identifier = std::move(identifier);
    shell::AppHandle handle(state, ctx);
    EXPECT_TRUE(vault_plugin().setup(handle));
    return state->get<VaultState>();
  };
  auto teacher = run_hook("com.kestrix.veltaro.teacher", std::make_shared<shell::StateStore>());
  ASSERT_TRUE(teacher);
  {
    // The guard lives only in this block, so it is released before the later hook runs and status
    // reads.
    auto lock = teacher->slots().lock();
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->key);
    EXPECT_EQ(keychain_base_query(*(*lock)->key).account, "prod|teacher");
    ASSERT_TRUE((*lock)->store);
    EXPECT_EQ((*lock)->store->kind(), VaultBackend::keychain);
  }
  // An unknown identifier still gets a managed state, one that answers unsupported.
  auto unknown = run_hook("org.example.other", std::make_shared<shell::StateStore>());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*run_vault_status(*unknown), (Json{{"state", "unsupported"}, {"backend", "none"}}));

  auto store = std::make_shared<shell::StateStore>();
  MemoryVault earlier;
  store->manage(earlier.state);
  // When a state is already managed, setup keeps that same object rather than replacing it.
  EXPECT_EQ(run_hook("com.kestrix.veltaro.teacher", store), earlier.state);

  auto plugin = vault_plugin();
  EXPECT_EQ(plugin.name, "vault");
  EXPECT_FALSE(plugin.init_script);
}

}  // namespace
}  // namespace veltaro::vault
