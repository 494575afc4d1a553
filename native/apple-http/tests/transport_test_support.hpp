#pragma once
// What the transport's tests share: sinks that the C callbacks deliver to
// (found by handle), request JSON, and a loopback TLS server wired to the
// transport's test seam.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "veltaro/apple_http/test_seam.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/support/json.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/test/tls_server.hpp"
#include "veltaro_apple_http.h"

namespace veltaro::apple_http::testing {

using namespace std::chrono_literals;
using support::Json;

// How long a test waits for a state the transport must reach (an answer, a
// done event, a request at the server) before it calls it a hang. Far beyond
// anything a loaded sanitizer build takes; a passing test never waits it out.
inline constexpr std::chrono::milliseconds kStateWait = 120s;

// The durations every test runs with unless it sets its own: each a
// thousand times the product's, so a request's time-out (at most 15 s, here
// over four hours) and its reservation's can never end a transfer that a
// loaded sanitizer build is still carrying. Tests about time-outs set their
// own record for their scope.
inline constexpr std::uint64_t kUnhurriedFactor = 1000;
inline const Timing kUnhurriedTiming = Timing::scaled(kUnhurriedFactor);

class UnhurriedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { test::set_timing(kUnhurriedTiming); }
  void TearDown() override { test::reset_timing(); }
};
// Registered before main, as gtest_main runs the tests.
inline ::testing::Environment* const unhurried_environment =
    ::testing::AddGlobalTestEnvironment(new UnhurriedEnvironment);

inline std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

struct Event {
  int kind;
  std::optional<std::string> bytes;
  std::string thread;
};

// Everything the transport delivered for one handle.
class Sink {
 public:
  void complete(const std::uint8_t* bytes, intptr_t length) {
    enter();
    {
      std::lock_guard g(lock_);
      completions_.emplace_back(reinterpret_cast<const char*>(bytes),
                                static_cast<std::size_t>(length));
      threads_.push_back(thread_name());
    }
    leave();
  }
  void event(int kind, const std::uint8_t* bytes, intptr_t length) {
    enter();
    {
      std::lock_guard g(lock_);
      std::optional<std::string> b;
      if (bytes) b.emplace(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
      events_.push_back(Event{kind, std::move(b), thread_name()});
    }
    leave();
  }

  // Waits for the completion (or the done event) and answers it. The bound
  // only turns a hang into a failure; no transfer a test makes comes near it.
  std::optional<std::string> wait_result(std::chrono::milliseconds timeout = kStateWait) {
    std::unique_lock g(lock_);
    if (!cv_.wait_for(g, timeout, [&] { return !completions_.empty(); })) return std::nullopt;
    return completions_.front();
  }
  bool wait_done(std::chrono::milliseconds timeout = kStateWait) {
    std::unique_lock g(lock_);
    return cv_.wait_for(g, timeout, [&] {
      for (const auto& e : events_)
        if (e.kind == VELTARO_APPLE_HTTP_EVENT_DONE) return true;
      return false;
    });
  }
  bool wait_head(std::chrono::milliseconds timeout = kStateWait) {
    std::unique_lock g(lock_);
    return cv_.wait_for(g, timeout, [&] { return !events_.empty(); });
  }

  std::vector<std::string> completions() {
    std::lock_guard g(lock_);
    return completions_;
  }
  std::vector<std::string> completion_threads() {
    std::lock_guard g(lock_);
    return threads_;
  }
  std::vector<Event> events() {
    std::lock_guard g(lock_);
    return events_;
  }
  // Body bytes of all chunk events, in order.
  std::string body() {
    std::lock_guard g(lock_);
    std::string out;
    for (const auto& e : events_)
      if (e.kind == VELTARO_APPLE_HTTP_EVENT_CHUNK && e.bytes) out += *e.bytes;
    return out;
  }
  bool overlapped() const { return overlapped_; }

 private:
  void enter() {
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
  }
  void leave() {
    inside_.fetch_sub(1);
    cv_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> completions_;
  std::vector<std::string> threads_;
  std::vector<Event> events_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
};

inline std::mutex& sinks_lock() {
  static std::mutex m;
  return m;
}
inline std::map<std::uint64_t, std::shared_ptr<Sink>>& sinks() {
  static std::map<std::uint64_t, std::shared_ptr<Sink>> s;
  return s;
}
inline std::shared_ptr<Sink> sink_for(std::uint64_t handle) {
  std::lock_guard g(sinks_lock());
  auto& s = sinks()[handle];
  if (!s) s = std::make_shared<Sink>();
  return s;
}

inline void on_complete(std::uint64_t handle, const std::uint8_t* bytes, intptr_t length) {
  sink_for(handle)->complete(bytes, length);
}
inline void on_event(std::uint64_t handle, std::int32_t kind, const std::uint8_t* bytes,
                     intptr_t length) {
  sink_for(handle)->event(kind, bytes, length);
}

// Fresh handles; never reused within the process.
inline std::uint64_t next_handle() {
  static std::atomic<std::uint64_t> next{1000};
  return next.fetch_add(1);
}

inline std::string service_url(std::string_view path) {
  return std::string(build::SERVICE_ORIGIN) + std::string(path);
}

struct Req {
  std::string url = service_url("/api/items");
  std::string method = "GET";
  std::vector<std::vector<std::string>> headers;
  std::optional<std::string> bodyBase64;
  std::uint64_t timeoutMs = 10000;
  std::string id = support::new_v4().canonical();

  std::string json() const {
    Json o = Json::object();
    o["id"] = id;
    o["url"] = url;
    o["method"] = method;
    o["headers"] = Json::array();
    for (const auto& h : headers) o["headers"].push_back(h);
    o["bodyBase64"] = bodyBase64 ? Json(*bodyBase64) : Json(nullptr);
    o["timeoutMs"] = timeoutMs;
    return o.dump();
  }
};

inline int request(std::uint64_t handle, const std::string& json) {
  sink_for(handle);
  return veltaro_apple_http_request(handle, reinterpret_cast<const std::uint8_t*>(json.data()),
                                    static_cast<intptr_t>(json.size()), &on_complete);
}
inline int stream(std::uint64_t handle, const std::string& json) {
  sink_for(handle);
  return veltaro_apple_http_stream(handle, reinterpret_cast<const std::uint8_t*>(json.data()),
                                   static_cast<intptr_t>(json.size()), &on_event);
}

// Prepares a fresh handle and starts a buffered request; the handle.
inline std::uint64_t fetch(const Req& r, int* rc_out = nullptr) {
  auto h = next_handle();
  EXPECT_EQ(veltaro_apple_http_prepare(h), 0);
  int rc = request(h, r.json());
  if (rc_out) {
    *rc_out = rc;
  } else {
    EXPECT_EQ(rc, 0);
  }
  return h;
}
inline std::uint64_t fetch_stream(const Req& r, int* rc_out = nullptr) {
  auto h = next_handle();
  EXPECT_EQ(veltaro_apple_http_prepare(h), 0);
  int rc = stream(h, r.json());
  if (rc_out) {
    *rc_out = rc;
  } else {
    EXPECT_EQ(rc, 0);
  }
  return h;
}

inline Json parse(const std::string& s) {
  auto j = support::parse_json_strict(s);
  EXPECT_TRUE(j.has_value()) << s;
  return j ? *j : Json();
}

inline std::string error_of(const std::optional<std::string>& result) {
  if (!result) return "<no result>";
  auto j = parse(*result);
  if (j.is_object() && j.contains("error")) return j["error"].get<std::string>();
  return "<no error>";
}

// A loopback TLS server with a certificate for the service host, and the
// transport pointed at it.
class LoopbackService {
 public:
  explicit LoopbackService(::veltaro::test::TlsHandler handler, bool untrusted = false)
      : LoopbackService(std::move(handler),
                        untrusted ? certs().untrusted_cert_file() : certs().leaf_cert_file(),
                        untrusted ? certs().untrusted_key_file() : certs().leaf_key_file()) {}
  // With a certificate of its own and a choice of protocol and suites.
  LoopbackService(::veltaro::test::TlsHandler handler, const std::string& cert_file,
                  const std::string& key_file,
                  const ::veltaro::test::TlsServerOptions& options = {})
      : server_(cert_file, key_file, std::move(handler), options) {
    test::set_seam(server_.port(), certs().ca_file());
  }
  ~LoopbackService() { test::clear_seam(); }
  ::veltaro::test::TlsServer& server() { return server_; }

  static ::veltaro::test::TestCertificates& certs() {
    static ::veltaro::test::TestCertificates c(build::SERVICE_HOST);
    return c;
  }

 private:
  ::veltaro::test::TlsServer server_;
};

// The transport's durations for one scope; afterwards the unhurried ones.
class TimingScope {
 public:
  explicit TimingScope(const Timing& timing) { test::set_timing(timing); }
  // Reservation lifetime, stream lifetime and the length of one "timeoutMs"
  // millisecond, in real time.
  TimingScope(std::chrono::nanoseconds ttl, std::chrono::nanoseconds lifetime,
              std::chrono::nanoseconds per_timeout_ms)
      : TimingScope(Timing{static_cast<std::uint64_t>(ttl.count()),
                           static_cast<std::uint64_t>(lifetime.count()),
                           static_cast<std::uint64_t>(per_timeout_ms.count())}) {}
  ~TimingScope() { test::set_timing(kUnhurriedTiming); }
  TimingScope(const TimingScope&) = delete;
  TimingScope& operator=(const TimingScope&) = delete;
};

// The product's durations times `factor` (1: as shipped).
class ScaledTiming : public TimingScope {
 public:
  explicit ScaledTiming(double factor) : TimingScope(Timing::scaled(factor)) {}
};

}  // namespace veltaro::apple_http::testing
