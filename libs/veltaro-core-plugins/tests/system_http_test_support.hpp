#pragma once
// Shared pieces of the system-http plugin tests: a fake transport behind the
// module's four C signatures, a page that records channel messages, and a
// way to call the plugin's commands and wait for their answers.
//
// The fake behaves like the module where the plugin depends on it: a
// transfer ends once (later ends are ignored), cancel ends a running
// transfer on the calling thread (delivering the final event there unless
// another thread is delivering), and the events of one transfer are
// delivered in order, one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "veltaro/build_config.hpp"
#include "veltaro/plugins/system_http_plugin.hpp"
#include "veltaro/plugins/system_http_policy.hpp"
#include "veltaro/plugins/system_http_test_seam.hpp"
#include "veltaro/shell/app.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/testing/fake_window.hpp"

namespace sh_test {

namespace sh = veltaro::plugins::system_http;
namespace shell = veltaro::shell;
using Json = veltaro::support::Json;
using namespace std::chrono_literals;

inline const std::string kOrigin(veltaro::build::SERVICE_ORIGIN);

// How long a test waits for a state the plugin must reach (an answer, a
// message, a transport call) before it calls it a hang. Far beyond anything
// a loaded sanitizer build takes; a passing test never waits it out.
inline constexpr std::chrono::milliseconds kStateWait = 120s;

// ------------------------------------------------------------ fake transport

struct FakeEvent {
  std::int32_t kind = 0;
  bool has_payload = false;
  std::string payload;
};

struct FakeTransfer {
  veltaro_apple_http_completion completion = nullptr;
  veltaro_apple_http_event on_event = nullptr;
  bool ended = false;
  bool draining = false;
  std::deque<FakeEvent> queue;
};

struct FakeState {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::uint64_t> reserved;
  std::map<std::uint64_t, FakeTransfer> transfers;
  std::vector<std::uint64_t> prepares, cancels;
  std::vector<std::string> requests;  // the request JSON of every start
  std::int32_t prepare_rc = 0;
  std::int32_t start_rc = 0;
  // Runs inside the start call, after the transfer is attached.
  std::function<void(std::uint64_t)> on_start;
};

inline FakeState& fake() {
  static FakeState* s = new FakeState();
  return *s;
}

inline std::int32_t fake_prepare(std::uint64_t handle) {
  std::lock_guard g(fake().mutex);
  fake().prepares.push_back(handle);
  if (fake().prepare_rc != 0) return fake().prepare_rc;
  if (!fake().reserved.insert(handle).second) return -1;
  return 0;
}

inline std::int32_t fake_start(std::uint64_t handle, const std::uint8_t* bytes,
                               std::intptr_t length, veltaro_apple_http_completion completion,
                               veltaro_apple_http_event on_event) {
  std::function<void(std::uint64_t)> hook;
  {
    std::lock_guard g(fake().mutex);
    fake().requests.emplace_back(reinterpret_cast<const char*>(bytes),
                                 static_cast<std::size_t>(length));
    fake().changed.notify_all();
    if (fake().start_rc != 0) return fake().start_rc;
    if (!fake().reserved.contains(handle)) return -2;
    FakeTransfer t;
    t.completion = completion;
    t.on_event = on_event;
    fake().transfers[handle] = t;
    hook = fake().on_start;
  }
  if (hook) hook(handle);
  return 0;
}

inline std::int32_t fake_request(std::uint64_t handle, const std::uint8_t* bytes,
                                 std::intptr_t length, veltaro_apple_http_completion completion) {
  return fake_start(handle, bytes, length, completion, nullptr);
}
inline std::int32_t fake_stream(std::uint64_t handle, const std::uint8_t* bytes,
                                std::intptr_t length, veltaro_apple_http_event on_event) {
  return fake_start(handle, bytes, length, nullptr, on_event);
}

// Queues one event of a transfer unless it has ended (`final` ends it) and
// delivers the queue unless another thread is delivering it already, as the
// module's drainer does: events go out in order, one at a time, never under
// a lock, and a cancel does not wait for a delivery in progress elsewhere.
// Returns whether the event was accepted.
inline bool fake_deliver(std::uint64_t handle, std::int32_t kind, const std::string* payload,
                         bool final) {
  veltaro_apple_http_completion completion = nullptr;
  veltaro_apple_http_event on_event = nullptr;
  {
    std::lock_guard g(fake().mutex);
    auto it = fake().transfers.find(handle);
    if (it == fake().transfers.end() || it->second.ended) return false;
    auto& t = it->second;
    if (final) t.ended = true;
    t.queue.push_back(FakeEvent{kind, payload != nullptr, payload ? *payload : std::string()});
    if (t.draining) return true;
    t.draining = true;
    completion = t.completion;
    on_event = t.on_event;
  }
  for (;;) {
    FakeEvent e;
    {
      std::lock_guard g(fake().mutex);
      auto& t = fake().transfers[handle];
      if (t.queue.empty()) {
        t.draining = false;
        return true;
      }
      e = std::move(t.queue.front());
      t.queue.pop_front();
    }
    auto data = e.has_payload ? reinterpret_cast<const std::uint8_t*>(e.payload.data()) : nullptr;
    auto size = e.has_payload ? static_cast<std::intptr_t>(e.payload.size()) : 0;
    if (completion) {
      completion(handle, data, size);
    } else {
      on_event(handle, e.kind, data, size);
    }
  }
}

inline void fake_cancel(std::uint64_t handle) {
  bool running = false;
  {
    std::lock_guard g(fake().mutex);
    fake().cancels.push_back(handle);
    fake().reserved.erase(handle);
    auto it = fake().transfers.find(handle);
    running = it != fake().transfers.end() && !it->second.ended;
    fake().changed.notify_all();
  }
  static const std::string cancelled = R"({"error":"SYSTEM_HTTP_CANCELLED"})";
  if (running) fake_deliver(handle, VELTARO_APPLE_HTTP_EVENT_DONE, &cancelled, true);
}

inline bool complete(std::uint64_t handle, const std::string& result) {
  return fake_deliver(handle, 0, &result, true);
}
inline bool head(std::uint64_t handle, const std::string& json) {
  return fake_deliver(handle, VELTARO_APPLE_HTTP_EVENT_HEAD, &json, false);
}
inline bool chunk(std::uint64_t handle, const std::string& bytes) {
  return fake_deliver(handle, VELTARO_APPLE_HTTP_EVENT_CHUNK, &bytes, false);
}
inline bool done(std::uint64_t handle, const std::string* payload = nullptr) {
  return fake_deliver(handle, VELTARO_APPLE_HTTP_EVENT_DONE, payload, true);
}

inline std::size_t cancel_count(std::uint64_t handle) {
  std::lock_guard g(fake().mutex);
  std::size_t n = 0;
  for (auto h : fake().cancels) n += h == handle;
  return n;
}
inline bool started(std::uint64_t handle) {
  std::lock_guard g(fake().mutex);
  return fake().transfers.contains(handle);
}
inline std::size_t request_count() {
  std::lock_guard g(fake().mutex);
  return fake().requests.size();
}
inline std::string last_request() {
  std::lock_guard g(fake().mutex);
  return fake().requests.empty() ? std::string() : fake().requests.back();
}

// Waits (bounded) until the predicate holds on the fake's state.
template <class P>
bool wait_fake(P predicate, std::chrono::milliseconds limit = kStateWait) {
  std::unique_lock g(fake().mutex);
  return fake().changed.wait_for(g, limit, [&] { return predicate(fake()); });
}

// Polls (bounded) until the predicate holds.
template <class P>
bool eventually(P predicate, std::chrono::milliseconds limit = kStateWait) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// -------------------------------------------------------------- the page

class FakePage : public shell::PageLink {
 public:
  void send_channel(std::uint32_t channel, const Json& message) override {
    std::lock_guard g(mutex_);
    messages_[channel].push_back(message);
    changed_.notify_all();
  }
  std::vector<Json> messages(std::uint32_t channel) {
    std::lock_guard g(mutex_);
    return messages_[channel];
  }
  // Waits (bounded) until the channel holds at least n messages.
  std::vector<Json> wait_messages(std::uint32_t channel, std::size_t n,
                                  std::chrono::milliseconds limit = kStateWait) {
    std::unique_lock g(mutex_);
    changed_.wait_for(g, limit, [&] { return messages_[channel].size() >= n; });
    return messages_[channel];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, std::vector<Json>> messages_;
};

using veltaro::testing::FakeWindow;

// ----------------------------------------------------------- calling

struct Caller {
  std::string window = "main";
  std::string bundle = "com.kestrix.veltaro.teacher";
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
};

inline std::future<shell::Answer> call(const std::string& command, Json args,
                                       const Caller& caller = {}) {
  auto promise = std::make_shared<std::promise<shell::Answer>>();
  auto future = promise->get_future();
  auto context = std::make_shared<shell::AppContext>();
  context->identifier = caller.bundle;
  shell::Invoke inv;
  inv.command = command;
  inv.args = std::move(args);
  inv.window = std::make_shared<FakeWindow>(caller.window);
  inv.page = caller.page;
  inv.context = context;
  inv.resolver = std::make_shared<shell::Resolver>([promise](shell::Answer a) {
    // An answer written as text must be one JSON value; tests read it as one.
    if (a.json_text) {
      auto parsed = veltaro::support::parse_json_strict(*a.json_text);
      EXPECT_TRUE(parsed.has_value()) << *a.json_text;
      if (parsed) a.value = std::move(*parsed);
    }
    promise->set_value(std::move(a));
  });
  EXPECT_TRUE(veltaro::plugins::system_http_invoke_handler(inv));
  return future;
}

inline shell::Answer answer(std::future<shell::Answer>& f,
                            std::chrono::milliseconds limit = kStateWait) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return shell::Answer{false, Json("<no answer>"), std::nullopt};
  }
  return f.get();
}

inline shell::Answer run(const std::string& command, Json args, const Caller& caller = {}) {
  auto f = call(command, std::move(args), caller);
  return answer(f);
}

// The bare code of an error answer, or "ok".
inline std::string code(const shell::Answer& a) {
  if (a.ok) return "ok";
  return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

inline std::string new_id() { return veltaro::support::new_v4().canonical(); }

// The largest budget by default: a test whose subject is not the deadline
// never races it.
inline Json request_json(const std::string& id, std::uint64_t timeout_ms = sh::FETCH_MAX_TIMEOUT_MS,
                         std::string url = kOrigin + "/api/lessons") {
  return Json{{"id", id},
              {"url", url},
              {"method", "GET"},
              {"headers", Json::array({Json::array({"Accept", "application/json"})})},
              {"timeoutMs", timeout_ms}};
}

inline std::string response_json(const std::string& body_base64 = "aGk=") {
  return R"({"status":200,"statusText":"","url":")" + kOrigin +
         R"(/api/lessons","headers":[["content-type","text/plain"]],"bodyBase64":")" + body_base64 +
         R"("})";
}
inline std::string head_json(int status = 200) {
  return R"({"status":)" + std::to_string(status) + R"(,"statusText":"","url":")" + kOrigin +
         R"(/api/lessons","headers":[["content-type","text/plain"]]})";
}

inline std::uint64_t prepare_ok(const std::string& id) {
  auto a = run("prepare", Json{{"id", id}});
  EXPECT_TRUE(a.ok) << a.value.dump();
  return sh::test::handle_of(id).value_or(0);
}

// Puts the fake in place for each test and waits for the plugin's cancel
// threads before the next.
class FakeTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard g(fake().mutex);
      fake().prepare_rc = 0;
      fake().start_rc = 0;
      fake().on_start = nullptr;
      fake().requests.clear();
    }
    sh::test::set_transport(sh::Transport{fake_prepare, fake_request, fake_stream, fake_cancel});
  }
  void TearDown() override {
    auto until = std::chrono::steady_clock::now() + kStateWait;
    while (sh::test::cancel_threads_running() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(sh::test::cancel_threads_running(), 0u);
    std::lock_guard g(fake().mutex);
    fake().on_start = nullptr;
  }
};

}  // namespace sh_test
