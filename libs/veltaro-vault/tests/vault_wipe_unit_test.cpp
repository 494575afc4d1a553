// No copy of the token is left in freed heap memory by the vault's calls,
// from the page's body through the shell's router to the keychain and back.
//
// This binary replaces free() and realloc(): while a scan runs, every block
// going back to the heap is searched for the token. (Not under the
// sanitizers, which bring allocators of their own.)
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "veltaro/keychain/memory_keychain.hpp"
#include "veltaro/shell/app.hpp"
#include "veltaro/testing/fake_window.hpp"
#include "veltaro/vault/store.hpp"
#include "veltaro/vault/vault_plugin.hpp"

namespace {

constexpr char kToken[] = "tok-3f9a1c7e52b84d06a9e1f0c27b5d8e43";
// sizeof counts the terminating NUL, so one is subtracted; the search then finds the token inside
// longer text such as a JSON body.
constexpr std::size_t kTokenLength = sizeof kToken - 1;

// Set only around a scanned stretch of code; the replaced free and realloc read it with acquire
// ordering, and blocks freed while it is false are not searched.
std::atomic<bool> g_scanning{false};
// Freed blocks that held the token since the last reset; each scan sets it back to 0 before it
// starts.
std::atomic<int> g_freed_with_token{0};

bool holds_token(const void* block, std::size_t size) {
  return memmem(block, size, kToken, kTokenLength) != nullptr;
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VELTARO_SCANS_FREED_BLOCKS 1
extern "C" void __libc_free(void*);
extern "C" void* __libc_realloc(void*, std::size_t);

// Replaces the C library's free for the whole binary, on every thread. The block is searched
// before __libc_free gets it, because its contents may be reused afterwards; malloc_usable_size
// covers the whole usable block, so stale bytes past a shorter string are searched too.
extern "C" void free(void* block) {
  if (block != nullptr && g_scanning.load(std::memory_order_acquire) &&
      holds_token(block, malloc_usable_size(block)))
    g_freed_with_token.fetch_add(1);
  __libc_free(block);
}

// The old block is searched before the call, since once the data moves its memory is already back
// in the heap.
extern "C" void* realloc(void* block, std::size_t size) {
  const bool had = block != nullptr && g_scanning.load(std::memory_order_acquire) &&
                   holds_token(block, malloc_usable_size(block));
  // A failed realloc with a nonzero size returns nullptr and keeps the old block, so nothing is
  // counted; a resize in place returns the same pointer and frees nothing either.
  void* moved = __libc_realloc(block, size);
  // The old block went back to the heap when the data moved (or size was 0).
  if (had && moved != block && (moved != nullptr || size == 0)) g_freed_with_token.fetch_add(1);
  return moved;
}
#endif

namespace veltaro::vault {
namespace {

using namespace std::chrono_literals;
using shell::Json;

constexpr std::string_view kTeacher = "com.kestrix.veltaro.teacher";

// Stands for the page; the call's task holds it until its frame is gone.
class NullPage final : public shell::PageLink {
 public:
  void send_channel(std::uint32_t, const Json&) override {}
};

class VaultWipeTest : public ::testing::Test {
 protected:
  // Builds an app whose vault state keeps tokens in a keychain store over the fixture's memory
  // keychain, and lets the "main" window call every vault command.
  void SetUp() override {
#ifndef VELTARO_SCANS_FREED_BLOCKS
    // Skipping inside SetUp also skips the test body.
    GTEST_SKIP() << "the sanitizers own the heap here";
#endif
    shell::Builder builder;
    builder.manage(new_vault_state(kTeacher, std::make_shared<KeychainStore>(keychain_)));
    builder.plugin(vault_plugin());
    shell::AppContext ctx;
    ctx.identifier = std::string(kTeacher);
    for (auto command : kVaultCommands)
      ctx.acl.commands["plugin:vault|" + std::string(command)] = {
          shell::AclEntry{{"main"}, {}, true, std::nullopt}};
    app_ = *builder.build(std::move(ctx));
  }

  // One call through the shell's router, scanned from the moment the body
  // is handed over until the call's task has ended.
  shell::Answer scanned_call(std::string_view command, std::vector<std::uint8_t> body) {
    // The promise is shared into the answer callback, which may run on another thread and may run
    // after handle_ipc returns.
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto future = promise->get_future();
    auto page = std::make_shared<NullPage>();
    // Only a weak pointer is kept, so the page stays alive just while the call's task holds it;
    // its expiry marks the end of that task's frees.
    std::weak_ptr<NullPage> page_alive = page;
    shell::IpcRequest request{"plugin:vault|" + std::string(command), app_->invoke_key(),
                              std::string(shell::kAppOrigin), std::move(body)};
    auto window = std::make_shared<testing::FakeWindow>("main");
    g_freed_with_token = 0;
    // The body was moved into the request before scanning starts, so every release of it by the
    // router is searched.
    g_scanning = true;
    app_->handle_ipc(std::move(request), std::move(window), std::move(page),
                     [promise](shell::Answer a) { promise->set_value(std::move(a)); });
    // The answer can arrive before the task has finished freeing, so the loop below also waits up
    // to 30 s for the page to be released.
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready) << command;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!page_alive.expired() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    g_scanning = false;
    EXPECT_TRUE(page_alive.expired()) << command << ": the call's task did not end";
    return future.get();
  }

  std::shared_ptr<keychain::MemoryKeychain> keychain_ =
      std::make_shared<keychain::MemoryKeychain>();
  std::shared_ptr<shell::App> app_;
};

std::vector<std::uint8_t> body_of(std::string_view text) { return {text.begin(), text.end()}; }

// Checks the scanner itself: a heap string holding the token, freed on another thread, must be
// counted exactly once.
TEST_F(VaultWipeTest, TheScanSeesAFreedCopy) {
  g_freed_with_token = 0;
  g_scanning = true;
  std::thread([] {
    auto* copy = new std::string(kToken);
    delete copy;
  }).join();
  g_scanning = false;
  EXPECT_EQ(g_freed_with_token, 1);
}

TEST_F(VaultWipeTest, PutStatusAndGetLeaveNoFreedCopyOfTheToken) {
  std::vector<std::uint8_t> put;
  // The body is put together from string views into constants, so the vector is the only heap
  // block that holds the token.
  for (std::string_view piece :
       {std::string_view(R"({"token":")"), std::string_view(kToken, kTokenLength),
        std::string_view(R"(","user_id":"u-1","school_id":"s-1"})")})
    put.insert(put.end(), piece.begin(), piece.end());
  auto answer = scanned_call(kVaultCmdPut, std::move(put));
  EXPECT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(g_freed_with_token, 0) << "vault_put";

  answer = scanned_call(kVaultCmdStatus, body_of("{}"));
  EXPECT_EQ(answer.value, (Json{{"state", "present"}, {"backend", "keychain"}}));
  EXPECT_EQ(g_freed_with_token, 0) << "vault_status";

  answer = scanned_call(kVaultCmdGet, body_of("{}"));
  EXPECT_EQ(g_freed_with_token, 0) << "vault_get";
  ASSERT_TRUE(answer.ok);
  // A reference lets wipe_string clear the Json's own string rather than a copy.
  std::string& token = answer.value["token"].get_ref<std::string&>();
  EXPECT_TRUE(token == kToken) << "token differs (value not shown)";
  keychain::wipe_string(token);
}

TEST_F(VaultWipeTest, RefusedArgumentsLeaveNoFreedCopyEither) {
  // Each body is refused: an extra field, a missing school_id, and JSON that is cut off. All must
  // answer write_failed without leaving a freed copy.
  const std::string bodies[] = {
      std::string(R"({"token":")") + kToken +
          R"(","user_id":"u-1","school_id":"s-1","extra":true})",
      std::string(R"({"token":")") + kToken + R"(","user_id":"u-1"})",
      std::string(R"({"token":")") + kToken + R"(")",
  };
  for (const auto& body : bodies) {
    auto answer = scanned_call(kVaultCmdPut, body_of(body));
    EXPECT_EQ(answer.value, (Json{{"code", "write_failed"}}));
    EXPECT_EQ(g_freed_with_token, 0);
  }
  // A get that carries a token argument must be denied, again without a freed copy of the token.
  auto answer =
      scanned_call(kVaultCmdGet, body_of(std::string(R"({"token":")") + kToken + R"("})"));
  EXPECT_EQ(answer.value, (Json{{"code", "denied"}}));
  EXPECT_EQ(g_freed_with_token, 0);
}

}  // namespace
}  // namespace veltaro::vault
