#pragma once
// DNS-SD on the system's mDNS daemon: service browsing, service resolving
// and IPv4 address lookups, IPv4 only, multicast forced for resolving and
// lookups. One Session is one connection; its calls and every callback run
// on the thread that calls pump(), which waits on the daemon's socket.
//
// Every call may block on D-Bus: run a Session on a blocking thread, and
// give it a Cutoff to end it from elsewhere.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltaro::dnssd {

// The daemon's error codes (negative); 0 is none.
using Error = int;
// The daemon or its bus refused us (policy).
bool is_access_denied(Error e);

enum class Event : std::uint8_t { added, removed, cache_exhausted, all_for_now, failure };

struct BrowseReply {
  Event event;
  std::uint32_t interface_index;
  const char* name;  // null for the events without a service
  const char* type;
  const char* domain;
  Error error;  // for failure
};

struct ResolveReply {
  bool found;
  Error error;     // when not found
  bool timed_out;  // not found because nobody answered in time
  std::uint32_t interface_index;
  const char* host_name;
  std::uint16_t port;  // host byte order
  std::size_t txt_length;
};

struct AddressReply {
  Event event;
  std::uint32_t interface_index;
  const char* name;
  bool cached;            // the answer came from the daemon's cache
  std::size_t size;       // of the record data (4 for an IPv4 address)
  std::uint32_t address;  // host byte order, first octet most significant
  Error error;            // for failure
  // The daemon does not report the record's time to live.
};

// Ends a session's exchanges with the daemon from any thread. Every call
// waits on the daemon for up to the bus library's own 25 s; once cut, the
// session's bus socket is shut down, so every call waiting on it fails at
// once, and so does every later call. The session and whoever may end it
// share one.
class Cutoff {
 public:
  void cut();
  bool is_cut() const;

  // Called by the session as the bus library watches its socket: `watch`
  // when it starts (the socket is shut down at once when already cut),
  // `unwatch` before the socket is closed, so a number reused by another
  // descriptor is never shut down.
  void watch(int fd);
  void unwatch(int fd);

 private:
  mutable std::mutex mutex_;
  std::vector<int> fds_;  // one entry per watch of the bus library
  bool cut_ = false;
};

// A running browse, resolve or lookup; destroying it stops it.
class Operation {
 public:
  virtual ~Operation() = default;
};

class Session {
 public:
  // Without a cutoff the session's calls end only with the daemon's answer
  // or the bus library's time limit.
  [[nodiscard]] static std::expected<std::unique_ptr<Session>, Error> connect(
      std::shared_ptr<Cutoff> cutoff = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Waits at most `timeout` for the daemon and runs the callbacks its
  // messages bring. An error when the connection broke.
  [[nodiscard]] std::expected<void, Error> pump(std::chrono::milliseconds timeout);

  using BrowseCallback = std::function<void(const BrowseReply&)>;
  using ResolveCallback = std::function<void(const ResolveReply&)>;
  using AddressCallback = std::function<void(const AddressReply&)>;

  [[nodiscard]] std::expected<std::unique_ptr<Operation>, Error> browse(
      std::uint32_t interface_index, const std::string& type, const std::string& domain,
      BrowseCallback cb);
  // The service's host and port (no address lookup here).
  [[nodiscard]] std::expected<std::unique_ptr<Operation>, Error> resolve(
      std::uint32_t interface_index, const std::string& name, const std::string& type,
      const std::string& domain, ResolveCallback cb);
  // The host's IPv4 address records, cached ones first.
  [[nodiscard]] std::expected<std::unique_ptr<Operation>, Error> lookup_ipv4(
      std::uint32_t interface_index, const std::string& host, AddressCallback cb);

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltaro::dnssd
