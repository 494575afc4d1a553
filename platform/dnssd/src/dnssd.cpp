/*
 * Implements Session on top of the Avahi client library. A simple poll drives the client, and it
 * sits behind a wrapper that reports every I/O watch the client opens or frees to the Cutoff, so
 * another thread can shut the bus socket down. connect builds the poll, the wrapper and the client
 * in that order, and pump runs one poll iteration. Each operation class owns one Avahi browser or
 * resolver. Its static reply function turns Avahi's arguments into the public reply struct and
 * passes it to the stored callback. A client that enters the failure state marks the Impl broken,
 * and pump then reports a disconnection.
 */
#include "veltaro/dnssd/dnssd.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace veltaro::dnssd {

// Only these two codes count as a refusal; any other code, 0 included, answers false.
bool is_access_denied(Error e) {
  return e == AVAHI_ERR_ACCESS_DENIED || e == AVAHI_ERR_NOT_PERMITTED;
}

void Cutoff::cut() {
  std::lock_guard g(mutex_);
  // A second cut returns here, so the sockets are shut down once.
  if (cut_) return;
  cut_ = true;
  // shutdown rather than close: the descriptor stays owned by the bus library, yet every read or
  // write on it now fails at once.
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

bool Cutoff::is_cut() const {
  std::lock_guard g(mutex_);
  return cut_;
}

void Cutoff::watch(int fd) {
  std::lock_guard g(mutex_);
  // The descriptor is recorded even when already cut, so the matching unwatch still finds an entry
  // to remove.
  fds_.push_back(fd);
  if (cut_) ::shutdown(fd, SHUT_RDWR);
}

void Cutoff::unwatch(int fd) {
  std::lock_guard g(mutex_);
  // Only one entry is erased, matching one watch, because the same descriptor may be listed once
  // per watch.
  if (auto it = std::find(fds_.begin(), fds_.end(), fd); it != fds_.end()) fds_.erase(it);
}

namespace {

// The simple poll's interface with every watch reported to the cutoff: the
// bus library registers its socket here before the first call that waits
// on the daemon, and removes it before it closes the socket.
struct WatchedPoll {
  // api is the table given to avahi_client_new; connect points its userdata back at this struct so
  // each forwarding function can reach inner and cutoff.
  AvahiPoll api{};
  const AvahiPoll* inner = nullptr;
  Cutoff* cutoff = nullptr;
};

// Pairs the inner poll's watch with the client's callback and userdata, so events from the inner
// poll travel back to the client under the wrapper's handle.
struct Watch {
  AvahiWatch* inner = nullptr;
  int fd = -1;
  AvahiWatchCallback callback = nullptr;
  void* userdata = nullptr;
  WatchedPoll* poll = nullptr;
};

// The client sees our Watch behind its opaque handle.
AvahiWatch* handle_of(Watch* w) { return reinterpret_cast<AvahiWatch*>(w); }
Watch* watch_of(AvahiWatch* h) { return reinterpret_cast<Watch*>(h); }

// The inner poll passes its own handle; the client is called with the wrapper's handle instead,
// the one watch_new gave it.
void on_watch_event(AvahiWatch*, int fd, AvahiWatchEvent events, void* userdata) {
  auto* w = static_cast<Watch*>(userdata);
  w->callback(handle_of(w), fd, events, w->userdata);
}

AvahiWatch* watch_new(const AvahiPoll* api, int fd, AvahiWatchEvent events,
                      AvahiWatchCallback callback, void* userdata) {
  auto* poll = static_cast<WatchedPoll*>(api->userdata);
  auto* w = new Watch{nullptr, fd, callback, userdata, poll};
  w->inner = poll->inner->watch_new(poll->inner, fd, events, on_watch_event, w);
  if (w->inner == nullptr) {
    delete w;
    return nullptr;
  }
  // The cutoff learns of the descriptor only once the inner watch exists, so a failed watch leaves
  // nothing registered.
  poll->cutoff->watch(fd);
  return handle_of(w);
}

void watch_update(AvahiWatch* h, AvahiWatchEvent events) {
  Watch* w = watch_of(h);
  w->poll->inner->watch_update(w->inner, events);
}

AvahiWatchEvent watch_get_events(AvahiWatch* h) {
  Watch* w = watch_of(h);
  return w->poll->inner->watch_get_events(w->inner);
}

void watch_free(AvahiWatch* h) {
  Watch* w = watch_of(h);
  // The descriptor is unregistered before the inner watch and the wrapper go, while its number
  // cannot yet have been reused.
  w->poll->cutoff->unwatch(w->fd);
  w->poll->inner->watch_free(w->inner);
  delete w;
}

AvahiTimeout* timeout_new(const AvahiPoll* api, const struct timeval* tv,
                          AvahiTimeoutCallback callback, void* userdata) {
  auto* poll = static_cast<WatchedPoll*>(api->userdata);
  // Timeouts need no bookkeeping, so the client holds the inner poll's own handles; that is why
  // connect copies timeout_update and timeout_free straight from it.
  return poll->inner->timeout_new(poll->inner, tv, callback, userdata);
}

}  // namespace

struct Session::Impl {
  std::shared_ptr<Cutoff> cutoff;
  AvahiSimplePoll* poll = nullptr;
  WatchedPoll watched;
  AvahiClient* client = nullptr;
  bool broken = false;
  ~Impl() {
    // Closes the bus socket, after its watches are gone.
    if (client != nullptr) avahi_client_free(client);
    // The poll is freed after the client, whose watches and timeouts live in it.
    if (poll != nullptr) avahi_simple_poll_free(poll);
  }
};

namespace {

// Unknown values fall through to failure, as AVAHI_BROWSER_FAILURE does.
Event event_of(AvahiBrowserEvent e) {
  switch (e) {
    case AVAHI_BROWSER_NEW:
      return Event::added;
    case AVAHI_BROWSER_REMOVE:
      return Event::removed;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      return Event::cache_exhausted;
    case AVAHI_BROWSER_ALL_FOR_NOW:
      return Event::all_for_now;
    case AVAHI_BROWSER_FAILURE:
      break;
  }
  return Event::failure;
}

// Negative indexes, such as Avahi's unspecified interface, are reported as 0.
std::uint32_t index_of(AvahiIfIndex i) { return i < 0 ? 0 : std::uint32_t(i); }

class Browse final : public Operation {
 public:
  explicit Browse(Session::BrowseCallback cb) : cb(std::move(cb)) {}
  ~Browse() override {
    // The browser is freed in the destructor body, while cb is still alive.
    if (browser != nullptr) avahi_service_browser_free(browser);
  }
  static void on_reply(AvahiServiceBrowser* b, AvahiIfIndex itf, AvahiProtocol,
                       AvahiBrowserEvent event, const char* name, const char* type,
                       const char* domain, AvahiLookupResultFlags, void* user) {
    auto* self = static_cast<Browse*>(user);
    Error err = event == AVAHI_BROWSER_FAILURE
                    ? avahi_client_errno(avahi_service_browser_get_client(b))
                    : 0;
    // A failure reply never carries error 0: when the client reports none, a generic failure is
    // used.
    if (event == AVAHI_BROWSER_FAILURE && err == 0) err = AVAHI_ERR_FAILURE;
    self->cb(BrowseReply{event_of(event), index_of(itf), name, type, domain, err});
  }
  Session::BrowseCallback cb;
  AvahiServiceBrowser* browser = nullptr;
};

class Resolve final : public Operation {
 public:
  explicit Resolve(Session::ResolveCallback cb) : cb(std::move(cb)) {}
  ~Resolve() override {
    if (resolver != nullptr) avahi_service_resolver_free(resolver);
  }
  static void on_reply(AvahiServiceResolver* r, AvahiIfIndex itf, AvahiProtocol,
                       AvahiResolverEvent event, const char*, const char*, const char*,
                       const char* host, const AvahiAddress*, std::uint16_t port,
                       AvahiStringList* txt, AvahiLookupResultFlags, void* user) {
    auto* self = static_cast<Resolve*>(user);
    // Value-initialised: a not-found reply keeps a null host_name, port 0 and txt_length 0.
    ResolveReply reply{};
    reply.interface_index = index_of(itf);
    if (event == AVAHI_RESOLVER_FOUND) {
      reply.found = true;
      reply.host_name = host;
      reply.port = port;
      for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
        // Each string counts its bytes plus one length byte, as in the DNS TXT record: "a=1" and
        // "b" give (1+3)+(1+1)=6; no strings give 0.
        reply.txt_length += 1 + avahi_string_list_get_size(l);
      }
    } else {
      reply.error = avahi_client_errno(avahi_service_resolver_get_client(r));
      if (reply.error == 0) reply.error = AVAHI_ERR_FAILURE;
      // timed_out is derived from the error alone.
      reply.timed_out = reply.error == AVAHI_ERR_TIMEOUT;
    }
    self->cb(reply);
  }
  Session::ResolveCallback cb;
  AvahiServiceResolver* resolver = nullptr;
};

class Lookup final : public Operation {
 public:
  explicit Lookup(Session::AddressCallback cb) : cb(std::move(cb)) {}
  ~Lookup() override {
    if (browser != nullptr) avahi_record_browser_free(browser);
  }
  static void on_reply(AvahiRecordBrowser* b, AvahiIfIndex itf, AvahiProtocol,
                       AvahiBrowserEvent event, const char* name, std::uint16_t, std::uint16_t,
                       const void* rdata, std::size_t size, AvahiLookupResultFlags flags,
                       void* user) {
    auto* self = static_cast<Lookup*>(user);
    AddressReply reply{};
    reply.event = event_of(event);
    reply.interface_index = index_of(itf);
    reply.name = name;
    reply.cached = (flags & AVAHI_LOOKUP_RESULT_CACHED) != 0;
    reply.size = size;
    // The address stays 0 unless exactly four bytes of data came; bytes 10,0,0,1 give 0x0A000001.
    if (rdata != nullptr && size == 4) {
      const auto* p = static_cast<const std::uint8_t*>(rdata);
      reply.address = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                      (std::uint32_t(p[2]) << 8) | p[3];
    }
    // Only failure events carry an error; every other event keeps 0.
    if (event == AVAHI_BROWSER_FAILURE) {
      reply.error = avahi_client_errno(avahi_record_browser_get_client(b));
      if (reply.error == 0) reply.error = AVAHI_ERR_FAILURE;
    }
    self->cb(reply);
  }
  Session::AddressCallback cb;
  AvahiRecordBrowser* browser = nullptr;
};

void on_client_state(AvahiClient*, AvahiClientState state, void* user) {
  // user is the Impl passed by connect; every state other than failure is ignored.
  if (state == AVAHI_CLIENT_FAILURE && user != nullptr)
    static_cast<Session::Impl*>(user)->broken = true;
}

}  // namespace

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

std::expected<std::unique_ptr<Session>, Error> Session::connect(std::shared_ptr<Cutoff> cutoff) {
  auto impl = std::make_unique<Impl>();
  // Without a given cutoff a private one is made, so watch and unwatch always have a target.
  impl->cutoff = cutoff ? std::move(cutoff) : std::make_shared<Cutoff>();
  // An already cut session fails before any bus connection is made.
  if (impl->cutoff->is_cut()) return std::unexpected(Error(AVAHI_ERR_DISCONNECTED));
  impl->poll = avahi_simple_poll_new();
  if (impl->poll == nullptr) return std::unexpected(Error(AVAHI_ERR_NO_MEMORY));
  const AvahiPoll* inner = avahi_simple_poll_get(impl->poll);
  impl->watched.inner = inner;
  impl->watched.cutoff = impl->cutoff.get();
  // Only the watch entries are replaced by forwarding functions; the timeout entries are taken
  // from the inner poll because timeout_new hands back its handles.
  impl->watched.api = AvahiPoll{.userdata = &impl->watched,
                                .watch_new = watch_new,
                                .watch_update = watch_update,
                                .watch_get_events = watch_get_events,
                                .watch_free = watch_free,
                                .timeout_new = timeout_new,
                                .timeout_update = inner->timeout_update,
                                .timeout_free = inner->timeout_free};
  int error = 0;
  impl->client = avahi_client_new(&impl->watched.api, AvahiClientFlags(0), on_client_state,
                                  impl.get(), &error);
  // An error of 0 from a failed client creation is reported as a generic failure.
  if (impl->client == nullptr)
    return std::unexpected(Error(error == 0 ? AVAHI_ERR_FAILURE : error));
  // Checked again because avahi_client_new waits on the daemon, and a cut during that wait has
  // already shut the socket down.
  if (impl->cutoff->is_cut()) return std::unexpected(Error(AVAHI_ERR_DISCONNECTED));
  // The constructor is private, so make_unique cannot build the Session.
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

std::expected<void, Error> Session::pump(std::chrono::milliseconds timeout) {
  // A broken or cut session fails without touching the poll.
  if (impl_->broken || impl_->cutoff->is_cut())
    return std::unexpected(Error(AVAHI_ERR_DISCONNECTED));
  int rc = avahi_simple_poll_iterate(impl_->poll, int(timeout.count()));
  // broken is checked again because the client's failure state may be reached during this very
  // iteration.
  if (rc != 0 || impl_->broken) return std::unexpected(Error(AVAHI_ERR_DISCONNECTED));
  return {};
}

std::expected<std::unique_ptr<Operation>, Error> Session::browse(std::uint32_t interface_index,
                                                                 const std::string& type,
                                                                 const std::string& domain,
                                                                 BrowseCallback cb) {
  // The operation exists before its browser, because its address is the userdata every reply
  // brings; on failure it is destroyed with a null browser.
  auto op = std::make_unique<Browse>(std::move(cb));
  // Plain IPv4 browsing with no lookup flags, so multicast is not forced here.
  op->browser = avahi_service_browser_new(impl_->client, AvahiIfIndex(interface_index),
                                          AVAHI_PROTO_INET, type.c_str(), domain.c_str(),
                                          AvahiLookupFlags(0), Browse::on_reply, op.get());
  if (op->browser == nullptr) return std::unexpected(Error(avahi_client_errno(impl_->client)));
  return std::unique_ptr<Operation>(std::move(op));
}

std::expected<std::unique_ptr<Operation>, Error> Session::resolve(std::uint32_t interface_index,
                                                                  const std::string& name,
                                                                  const std::string& type,
                                                                  const std::string& domain,
                                                                  ResolveCallback cb) {
  auto op = std::make_unique<Resolve>(std::move(cb));
  // AVAHI_LOOKUP_NO_ADDRESS asks for host and port only; both protocol arguments are IPv4.
  op->resolver = avahi_service_resolver_new(
      impl_->client, AvahiIfIndex(interface_index), AVAHI_PROTO_INET, name.c_str(), type.c_str(),
      domain.c_str(), AVAHI_PROTO_INET,
      AvahiLookupFlags(AVAHI_LOOKUP_USE_MULTICAST | AVAHI_LOOKUP_NO_ADDRESS), Resolve::on_reply,
      op.get());
  if (op->resolver == nullptr) return std::unexpected(Error(avahi_client_errno(impl_->client)));
  return std::unique_ptr<Operation>(std::move(op));
}

std::expected<std::unique_ptr<Operation>, Error> Session::lookup_ipv4(std::uint32_t interface_index,
                                                                      const std::string& host,
                                                                      AddressCallback cb) {
  auto op = std::make_unique<Lookup>(std::move(cb));
  // A records of class IN for the host, over multicast.
  op->browser = avahi_record_browser_new(
      impl_->client, AvahiIfIndex(interface_index), AVAHI_PROTO_INET, host.c_str(),
      AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A, AvahiLookupFlags(AVAHI_LOOKUP_USE_MULTICAST),
      Lookup::on_reply, op.get());
  if (op->browser == nullptr) return std::unexpected(Error(avahi_client_errno(impl_->client)));
  return std::unique_ptr<Operation>(std::move(op));
}

}  // namespace veltaro::dnssd
